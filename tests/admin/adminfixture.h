// A context on a throw-away machine for the administration tests: a server
// certificate in the install directory, an administrator and a plain user
// in the account store.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "appcontext/contextfixture.h"
#include "common/certificatetools.h"
#include "testutil/accountstore.h"

namespace kwq::testing {

inline const std::wstring kAdminPassword = L"Adm1n-Pass";
inline const std::wstring kUserPassword = L"Us3r-Pass";

class AdminTest : public ContextTest {
protected:
    AdminTest() {
        CertificateResult result;
        EXPECT_EQ(createSelfSignedCertificateFiles(result, "localhost", installDir().string() + "/"), 0)
            << result.message;
        testutil::writeAccountStore(root_.path(),
                                    testutil::accountLine(".\\admin", kAdminPassword, "BUILTIN\\Administrators") +
                                        testutil::accountLine(".\\user", kUserPassword, "BUILTIN\\Users"));
        context_ = std::make_unique<TestContext>();
        context_->setPort(0);
    }
    ~AdminTest() override { context_->stopServer(); }

    TestContext& context() { return *context_; }

    std::unique_ptr<TestContext> context_;
};

}  // namespace kwq::testing
