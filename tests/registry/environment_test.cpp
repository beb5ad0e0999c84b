// Registers the throw-away machine of this test program.
#include "registry/registryfixture.h"

namespace kwq::testing {
namespace {

[[maybe_unused]] const auto* const kMachine = [] {
    auto* environment = new MachineEnvironment;
    MachineEnvironment::instance() = environment;
    return ::testing::AddGlobalTestEnvironment(environment);
}();

}  // namespace
}  // namespace kwq::testing
