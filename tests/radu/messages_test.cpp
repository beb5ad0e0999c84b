// The tunnel call that carries service messages: who may register, the
// message answered at once when it is due and otherwise later (the timer's
// GetAdminMessage), each message id once per tunnel, and what gets no
// answer at all.
#include <gtest/gtest.h>

#include <functional>

#include "radu/tunnelfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using namespace tsproxy;

constexpr std::uint32_t kRegister = 1;  // TSG_TUNNEL_CALL_ASYNC_MSG_REQUEST
constexpr std::uint32_t kCancel = 2;    // TSG_TUNNEL_CANCEL_ASYNC_MSG_REQUEST
const std::wstring kText = L"Maintenance at 22:00";  // 20 UTF-16 units

struct Call {
    std::uint32_t result = 0;
    std::optional<TsgPacket> response;
};

Call makeTunnelCall(TunnelUnderTest& t, std::uint32_t procId) {
    Call c;
    c.result = t.tunnel.ProxyMakeTunnelCall(procId, c.response);
    return c;
}

Call adminMessage(TunnelUnderTest& t) {
    Call c;
    c.result = t.tunnel.GetAdminMessage(c.response);
    return c;
}

// The call's packet is the service message `text` of `id`, shown and not
// to be agreed to.
void expectServiceMessage(const Call& call, const std::wstring& text, std::uint32_t id) {
    ASSERT_EQ(call.result, 0u);
    ASSERT_TRUE(call.response);
    EXPECT_EQ(call.response->packetId(), TSG_PACKET_TYPE_MESSAGE_PACKET);
    const auto* message = std::get_if<MsgResponse>(&call.response->body);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->msgID, id);
    EXPECT_EQ(message->msgType, TSG_ASYNC_MESSAGE_SERVICE_MESSAGE);
    EXPECT_EQ(message->isMsgPresent, 1);
    ASSERT_TRUE(message->stringMessage);
    EXPECT_EQ(message->stringMessage->isDisplayMandatory, 1);
    EXPECT_EQ(message->stringMessage->isConsentMandatory, 0);
    EXPECT_EQ(message->stringMessage->msgBytes, 2 * text.size() + 2);
    EXPECT_EQ(message->stringMessage->msgBuffer, text);
}

void expectNoAnswer(const Call& call) {
    EXPECT_EQ(call.result, kNoMessageNow);
    EXPECT_FALSE(call.response);
}

class TunnelMessages : public ::testing::Test {
protected:
    TunnelMessages() {
        services.connectionPolicies = {connectionPolicy({kGroup})};
        setMessage(true, kText, 1);
    }
    void setMessage(bool enabled, std::wstring text, std::uint32_t id) {
        std::lock_guard<std::mutex> lock(services.mutex);
        services.messageEnabled = enabled;
        services.messageText = std::move(text);
        services.messageId = id;
    }
    std::unique_ptr<TunnelUnderTest> admitted(std::vector<std::wstring> groups = {kGroup}) {
        auto t = std::make_unique<TunnelUnderTest>(services, std::move(groups));
        t->admit();
        return t;
    }

    FakeServices services;
};

// Refused with 5 without a packet, and the refused call registers nothing:
// the due message never reaches the tunnel afterwards.
TEST_F(TunnelMessages, RefusedCallsRegisterNothing) {
    struct Case {
        const char* title;
        std::function<void(TunnelUnderTest&)> prepare;
        std::uint32_t procId;
    };
    const Case cases[] = {
        {"no tunnel (state 1)", [](TunnelUnderTest&) {}, kRegister},
        {"created, not authorised (state 2)", [](TunnelUnderTest& t) { ASSERT_EQ(t.create(), 0u); }, kRegister},
        {"cancel in state 2", [](TunnelUnderTest& t) { ASSERT_EQ(t.create(), 0u); }, kCancel},
        {"refused by the connection policies (state 7)",
         [](TunnelUnderTest& t) {
             t.tunnel.tunnelInfo.setIdentity(kUser, {L"LAB\\Others"});
             ASSERT_EQ(t.create(), 0u);
             ASSERT_EQ(t.authorize(), E_PROXY_NAP_ACCESSDENIED);
         },
         kRegister},
        {"procedure id 3", [](TunnelUnderTest& t) { t.admit(); }, 3},
        {"procedure id 0", [](TunnelUnderTest& t) { t.admit(); }, 0},
        {"a reauthentication",
         [](TunnelUnderTest& t) {
             ASSERT_EQ(t.createReauthentication(), 0u);
             ASSERT_EQ(t.authorize(), 0u);
         },
         kRegister},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TunnelUnderTest t(services);
        c.prepare(t);
        const Call call = makeTunnelCall(t, c.procId);
        EXPECT_EQ(call.result, ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(call.response);
        expectNoAnswer(adminMessage(t));
    }
}

// A due message answers the registering call at once; the next call waits,
// and only a new message id (the administrator changed the message) is
// handed to it.
TEST_F(TunnelMessages, ADueMessageIsAnsweredAtOnceAndOncePerId) {
    auto t = admitted();
    const Call first = makeTunnelCall(*t, kRegister);
    expectServiceMessage(first, kText, 1);
    EXPECT_EQ(std::get<MsgResponse>(first.response->body).stringMessage->msgBytes, 42u);

    expectNoAnswer(makeTunnelCall(*t, kRegister));
    expectNoAnswer(adminMessage(*t));

    setMessage(true, L"Maintenance moved to 23:00", 2);
    expectServiceMessage(adminMessage(*t), L"Maintenance moved to 23:00", 2);
    expectNoAnswer(adminMessage(*t));
    expectNoAnswer(makeTunnelCall(*t, kRegister));
}

// An empty text answers the call (msgBytes 2), while a call that waits
// gets nothing from the timer.
TEST_F(TunnelMessages, AnEmptyTextAnswersTheCallButNotTheTimer) {
    setMessage(true, L"", 1);
    auto t = admitted();
    expectServiceMessage(makeTunnelCall(*t, kRegister), L"", 1);

    setMessage(true, L"", 2);
    expectNoAnswer(adminMessage(*t));
    // Nothing was shown: the message with a text is still due.
    setMessage(true, kText, 2);
    expectServiceMessage(adminMessage(*t), kText, 2);
}

// What the timer's delivery answers nothing for.
TEST_F(TunnelMessages, NoAnswerWithoutARegistrationOrADueMessage) {
    {
        SCOPED_TRACE("a message that is not due (disabled, or outside its window)");
        setMessage(false, kText, 1);
        auto t = admitted();
        expectNoAnswer(makeTunnelCall(*t, kRegister));
        expectNoAnswer(adminMessage(*t));
        setMessage(true, kText, 1);
        expectServiceMessage(adminMessage(*t), kText, 1);
    }
    {
        SCOPED_TRACE("a tunnel that never registered");
        auto t = admitted();
        expectNoAnswer(adminMessage(*t));
    }
    {
        SCOPED_TRACE("a registration cancelled");
        setMessage(false, kText, 1);
        auto t = admitted();
        expectNoAnswer(makeTunnelCall(*t, kRegister));
        expectNoAnswer(makeTunnelCall(*t, kCancel));
        setMessage(true, kText, 1);
        expectNoAnswer(adminMessage(*t));
        // Registering again brings the message at once.
        expectServiceMessage(makeTunnelCall(*t, kRegister), kText, 1);
    }
}

// A text too long for a message (it is refused where it is set) leaves the
// call waiting instead of answering it with a fault that ends the client's
// session; the error is logged.
TEST_F(TunnelMessages, ATextTooLongForAMessageLeavesTheCallWaiting) {
    testutil::CapturedLogger radu("RADU");
    setMessage(true, std::wstring(32768, L'x'), 1);
    auto t = admitted();
    expectNoAnswer(makeTunnelCall(*t, kRegister));
    expectNoAnswer(adminMessage(*t));
    EXPECT_TRUE(radu->contains("The service message is not sent: a message text of 32768 UTF-16 units"));

    setMessage(true, std::wstring(32767, L'x'), 2);
    const Call longest = adminMessage(*t);
    ASSERT_EQ(longest.result, 0u);
    EXPECT_EQ(std::get<MsgResponse>(longest.response->body).stringMessage->msgBytes, 65536u);
}

}  // namespace
}  // namespace kwq::testing
