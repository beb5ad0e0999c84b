// A context on a throw-away machine for the administration tests: a server
// certificate in the install directory, an administrator and a plain user
// in the account store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admin/adminconnection.h"
#include "admin/raduadminhandler.h"
#include "admin/servercontrolgate.h"
#include "appcontext/contextfixture.h"
#include "common/certificatetools.h"
#include "common/textconv.h"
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

inline kwqgateway::LoginAuthInfo credentials(const std::string& user, const std::wstring& password,
                                             const std::string& domain = ".") {
    kwqgateway::LoginAuthInfo info;
    info.userName = user;
    info.domain = domain;
    info.password = toUtf8(password);
    return info;
}

// One connection's handler on that context.
class HandlerTest : public AdminTest {
protected:
    HandlerTest()
        : gate_(std::make_shared<ServerControlGate>()),
          session_(std::make_shared<AdminSession>(nullptr, AdminLimits{})),
          handler_(context(), gate_, session_) {}

    void logOn() { ASSERT_TRUE(handler_.logon(credentials("admin", kAdminPassword))); }

    // The text of the exception the call raises; "" when it raises none.
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::shared_ptr<ServerControlGate> gate_;
    std::shared_ptr<AdminSession> session_;
    RADUAdminHandler handler_;
};

}  // namespace kwq::testing
