// The identity of the agent source archive the executable carries: its digest
// versions the agent image inside the virtual machine.
#pragma once

#include <string>

namespace cv {

// The SHA-256 of the embedded agent source archive (32 raw bytes), computed from
// its bytes each time it is asked for.
std::string embedded_agent_archive_digest();

// The agent version handed to the install script: the first 16 lower-case hex
// characters of that digest.
std::string embedded_agent_version();

}  // namespace cv
