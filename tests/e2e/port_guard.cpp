// Before any end-to-end test: a server on port 8081 that these tests did not start is someone's
// real data, so they stop at once with one line and a failing status, and send it nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "server_process.h"

namespace e2e {
namespace {

class PortGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string refusal = PortCheck();
    if (refusal.empty()) return;
    // Exit rather than fail: a failed set-up lets each test report itself skipped.
    std::fprintf(stderr, "%s\n", refusal.c_str());
    std::exit(1);
  }
};

[[maybe_unused]] const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new PortGuard);

}  // namespace
}  // namespace e2e
