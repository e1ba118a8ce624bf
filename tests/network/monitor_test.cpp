// The certificate probe's TLS context: built once (on the short-job pool; the
// worker checks of the project's builds abort a build on a worker) and shared by
// every pass of every monitor, rebuilt only when the test roots change.
#include "network/monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "edge/edge_options.h"
#include "support/await_task.h"
#include "support/fake_edge.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

class ProbeContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rt.stop();
    mutable_edge_test_options() = EdgeTestOptions{};
  }
  std::shared_ptr<boost::asio::ssl::context> context() {
    return test::await_task(rt, probe_tls_context());
  }
  // Whether `ctx` trusts the certificate in the PEM file (the chain is the leaf alone).
  static bool trusts(const std::shared_ptr<boost::asio::ssl::context>& ctx, const std::string& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    if (!f) return false;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return false;
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx->native_handle()), cert, nullptr);
    bool ok = X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    X509_free(cert);
    return ok;
  }

  Runtime rt;
};

TEST_F(ProbeContextTest, OneContextServesEveryPass) {
  auto first = context();
  ASSERT_TRUE(first);
  // Many passes, some at once: the same context every time, not a fresh trust store.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(context(), first);
  std::vector<std::future<std::shared_ptr<boost::asio::ssl::context>>> at_once;
  for (int i = 0; i < 8; ++i)
    at_once.push_back(asio::co_spawn(rt.executor(), probe_tls_context(), asio::use_future));
  for (auto& f : at_once) EXPECT_EQ(f.get(), first);
}

TEST_F(ProbeContextTest, TestRootsRebuildItOnlyWhenTheyChange) {
  test::TempDir certs, other;
  test::make_test_certificates(certs.path(), {"example.com"});
  test::make_test_certificates(other.path(), {"example.com"});
  std::string roots = certs.file("roots.pem");
  fs::copy_file(certs.file("ca.pem"), roots);
  mutable_edge_test_options().probe_roots = roots;

  auto with_roots = context();
  ASSERT_TRUE(with_roots);
  EXPECT_TRUE(trusts(with_roots, certs.file("leaf.pem")));
  EXPECT_EQ(context(), with_roots);  // same contents: reused

  // Another authority in the same file: a new context that trusts only that one.
  fs::copy_file(other.file("ca.pem"), roots, fs::copy_options::overwrite_existing);
  auto changed = context();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, with_roots);
  EXPECT_FALSE(trusts(changed, certs.file("leaf.pem")));
  EXPECT_TRUE(trusts(changed, other.file("leaf.pem")));
  EXPECT_EQ(context(), changed);

  // Roots that cannot be read or hold no certificate: no context, so the probe fails.
  std::ofstream(certs.file("garbage.pem")) << "not a certificate\n";
  for (const std::string& bad : {certs.file("missing.pem"), certs.file("garbage.pem")}) {
    SCOPED_TRACE(bad);
    mutable_edge_test_options().probe_roots = bad;
    EXPECT_FALSE(context());
    EXPECT_FALSE(test::await_task(rt, probe_edge_certificate("example.com")));
  }

  // Back to the public root store alone.
  mutable_edge_test_options().probe_roots.clear();
  auto plain = context();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(trusts(plain, other.file("leaf.pem")));
  EXPECT_EQ(context(), plain);
}

}  // namespace
}  // namespace cv
