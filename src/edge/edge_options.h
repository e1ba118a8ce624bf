// Seams of the HTTPS edge for tests, set in the test's own process. The defaults are
// the real behaviour; nothing here is read from the environment.
#pragma once

#include <string>

namespace cv {

struct EdgeTestOptions {
  // The program started as the HTTPS worker; "" starts this executable (tests that
  // run the edge in their own process point it at the built service).
  std::string worker_program;
  // A PEM file of roots the certificate probe trusts besides the public web root
  // store; "" trusts that store alone.
  std::string probe_roots;
};

const EdgeTestOptions& edge_test_options();
// For tests only: the same options, writable.
EdgeTestOptions& mutable_edge_test_options();

}  // namespace cv
