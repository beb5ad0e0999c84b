// The admin port's protocol and its bound on a message, over memory buffers:
// what a message costs, where a message over its bound is refused (at the
// header that announces too much, before anything is allocated for it), and
// that a call read within the bound never holds more memory than it cost,
// from its read to its handler's end.
#include "admin/adminprotocol.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "adminfixture.h"
#include "kwqgateway/RADUAdminService.h"

// The sanitizer allocator's hooks, present in the test build only.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace kwq {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;

// Calls as a client writes them.
template <typename Send>
std::string written(Send send) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    kwqgateway::RADUAdminServiceClient client(std::make_shared<TBinaryProtocol>(buffer));
    send(client);
    return buffer->getBufferAsString();
}

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string header(const std::string& name) { return be32(0x80010001) + be32(name.size()) + name + be32(1); }

kwqgateway::LoginAuthInfo logonOf(std::size_t passwordLength) {
    kwqgateway::LoginAuthInfo info;
    info.userName = "admin";
    info.domain = ".";
    info.password.assign(passwordLength, 'p');
    return info;
}

// Policies whose first connection policy has `groups` groups of `length`
// characters each.
kwqgateway::ServerPolicies policiesOf(std::size_t groups, std::size_t length) {
    kwqgateway::ConnectionAuthorizationPolicy policy;
    policy.uid = 1;
    policy.policyName = "AAA=";
    policy.userGroupMemebership.assign(groups, std::string(length, 'A'));
    kwqgateway::ServerPolicies policies;
    policies.ConnectionAuthorization.push_back(policy);
    return policies;
}

// The memory the arguments of setServerPolicy hold once read (at least).
std::size_t heldBy(const kwqgateway::ServerPolicies& policies) {
    std::size_t held = policies.ConnectionAuthorization.capacity() * sizeof(kwqgateway::ConnectionAuthorizationPolicy);
    for (const auto& policy : policies.ConnectionAuthorization) {
        held += policy.userGroupMemebership.capacity() * sizeof(std::string);
        for (const auto& group : policy.userGroupMemebership) held += group.size();
    }
    return held;
}

struct Reading {
    std::shared_ptr<TMemoryBuffer> input;
    std::shared_ptr<AdminProtocol> protocol;

    Reading(const std::string& bytes, std::size_t bound)
        : input(std::make_shared<TMemoryBuffer>()),
          protocol(std::dynamic_pointer_cast<AdminProtocol>(
              makeAdminProtocolFactory()->getProtocol(std::make_shared<TBufferedTransport>(input)))) {
        input->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        protocol->beginMessage(bound);
    }
    // Bytes of the input that were taken from it (the buffered transport
    // reads ahead at most 512).
    std::size_t taken(const std::string& bytes) const { return bytes.size() - input->available_read(); }
};

// Reads a message header and the arguments `Args`.
template <typename Args>
bool readCall(Reading& reading, Args& args) {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    std::int32_t seqid = 0;
    // As the processor reads: through the protocol interface.
    apache::thrift::protocol::TProtocol& in = *reading.protocol;
    try {
        in.readMessageBegin(name, type, seqid);
        args.read(&in);
        in.readMessageEnd();
        return true;
    } catch (const AdminMessageTooLarge& e) {
        EXPECT_EQ(e.bound(), reading.protocol->bound());
        EXPECT_STREQ(e.what(), ("The message is larger than the " + std::to_string(e.bound()) +
                                " bytes a call may take.")
                                   .c_str());
        return false;
    }
}

TEST(AdminProtocol, ALogonMessageIsReadWithinItsBoundAndTheFirstByteOverIsRefused) {
    struct Case {
        const char* what;
        std::size_t password;
        bool read;
    };
    const auto fits = [](std::size_t password) {
        const std::string bytes = written([&](auto& client) { client.send_logon(logonOf(password)); });
        Reading reading(bytes, kAdminLogonMessageBound);
        kwqgateway::AdminService_logon_args args;
        return readCall(reading, args);
    };
    // The longest password that fits: the bound holds the password of 256
    // characters of three UTF-8 bytes each that an account may have.
    std::size_t longest = 0;
    for (std::size_t step = kAdminLogonMessageBound; step > 0; step /= 2)
        if (fits(longest + step)) longest += step;
    EXPECT_GE(longest, 256u * 3);
    for (const auto& c : {Case{"small", 10, true}, Case{"the longest", longest, true},
                          Case{"one byte over", longest + 1, false}, Case{"a megabyte", 1024 * 1024, false}}) {
        SCOPED_TRACE(c.what);
        const std::string bytes = written([&](auto& client) { client.send_logon(logonOf(c.password)); });
        Reading reading(bytes, kAdminLogonMessageBound);
        kwqgateway::AdminService_logon_args args;
        EXPECT_EQ(readCall(reading, args), c.read);
        EXPECT_LE(reading.protocol->spent(), kAdminLogonMessageBound);
        if (c.read) {
            EXPECT_GE(reading.protocol->spent(), bytes.size());
            EXPECT_EQ(args.authInfo.password.size(), c.password);
        } else {
            // Refused at the password's length: not allocated.
            EXPECT_LT(args.authInfo.password.capacity(), kAdminLogonMessageBound);
        }
    }
}

// Every element of a list costs at least the memory it takes; a list whose
// announced elements cannot be paid is refused at its header.
TEST(AdminProtocol, ListsCostTheMemoryTheirElementsTake) {
    struct Case {
        const char* what;
        std::size_t groups;
        std::size_t length;
        std::size_t bound;
        bool read;
    };
    const std::vector<Case> cases = {
        {"empty texts within the bound", 1000, 0, 64 * 1024, true},
        // 20000 empty texts are 80 KB on the wire but 640 KB in memory.
        {"empty texts that would grow eightfold", 20000, 0, 256 * 1024, false},
        // With their wide forms, 5 KB each.
        {"long texts within the bound", 40, 2000, 256 * 1024, true},
        {"long texts over the bound", 200, 2000, 256 * 1024, false},
        {"the call bound holds a large configuration", 32000, 176, kAdminCallMessageBound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto policies = policiesOf(c.groups, c.length);
        const std::string bytes = written([&](auto& client) { client.send_setServerPolicy(policies); });
        Reading reading(bytes, c.bound);
        kwqgateway::RADUAdminService_setServerPolicy_args args;
        EXPECT_EQ(readCall(reading, args), c.read);
        EXPECT_LE(reading.protocol->spent(), c.bound);
        // What the arguments hold never exceeds what the message cost.
        EXPECT_LE(heldBy(args.policies), reading.protocol->spent());
        if (c.read) {
            EXPECT_EQ(args.policies.ConnectionAuthorization.at(0).userGroupMemebership.size(), c.groups);
            EXPECT_GE(reading.protocol->spent(), bytes.size());
        }
    }
}

// Sizes announced but never sent: refused at the header, nothing allocated
// for them and nothing more read.
TEST(AdminProtocol, SizesAnnouncedBeyondTheBoundAreRefusedAtTheirHeader) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // setServerPolicy: field 1 struct, its field 1 a list of 65536 structs.
        {"a list of structs", header("setServerPolicy") + std::string{12, 0, 1, 15, 0, 1, 12, 0, 1, 0, 0}},
        // ... whose first policy's field 6 is a list of 65536 texts.
        {"a list of texts",
         header("setServerPolicy") + std::string{12, 0, 1, 15, 0, 1, 12, 0, 0, 0, 1, 15, 0, 6, 11, 0, 1, 0, 0}},
        // logon: field 1 struct, its field 4 a string of 1 MB.
        {"a string", header("logon") + std::string{12, 0, 1, 11, 0, 4, 0, 0x10, 0, 0}},
        // An unknown field: a list of a million bytes, skipped.
        {"a skipped list", header("logon") + std::string{15, 0, 9, 3, 0, 0x0f, 0x42, 0x40}},
        // An unknown field: a list of 2^30 numbers of 8 bytes, whose size
        // in bytes an int cannot hold.
        {"a skipped list of a count that overflows", header("logon") + std::string{15, 0, 9, 10, 0x40, 0, 0, 0}},
        // An unknown field: a map of a million entries, skipped.
        {"a skipped map", header("logon") + std::string{13, 0, 9, 8, 8, 0, 0x0f, 0x42, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reading reading(c.bytes, kAdminLogonMessageBound);
        kwqgateway::RADUAdminService_setServerPolicy_args args;
        EXPECT_FALSE(readCall(reading, args));
        EXPECT_EQ(reading.taken(c.bytes), c.bytes.size()) << "refused at the last header, nothing more asked for";
        EXPECT_LE(heldBy(args.policies), kAdminLogonMessageBound);
    }
}

TEST(AdminProtocol, EachMessageHasItsOwnBoundAndLongNamesAreRefused) {
    // Two calls that cost more than half the bound each, one after the
    // other: each within it.
    const std::string call = written([](auto& c) { c.send_logon(logonOf(1000)); });
    Reading reading(call + call, kAdminLogonMessageBound);
    kwqgateway::AdminService_logon_args args;
    EXPECT_TRUE(readCall(reading, args));
    const std::size_t first = reading.protocol->spent();
    EXPECT_GT(first, kAdminLogonMessageBound / 2);
    reading.protocol->beginMessage(kAdminLogonMessageBound);
    EXPECT_TRUE(readCall(reading, args));
    EXPECT_EQ(reading.protocol->spent(), first);

    // A method name longer than any of the interface's.
    const std::string longName = header(std::string(kAdminMethodNameLimit + 1, 'x')) + std::string{0};
    Reading named(longName, kAdminCallMessageBound);
    EXPECT_THROW(readCall(named, args), apache::thrift::protocol::TProtocolException);
}

// The heap that the thread which meters holds, counted from zero when the
// metering starts, and its peak.
thread_local bool metering = false;
thread_local long long heldNow = 0;
thread_local long long heldPeak = 0;

void onMalloc(const volatile void*, std::size_t size) {
    if (!metering) return;
    heldNow += static_cast<long long>(size);
    heldPeak = std::max(heldPeak, heldNow);
}

void onFree(const volatile void* block) {
    if (metering && block) heldNow -= static_cast<long long>(__sanitizer_get_allocated_size(block));
}

bool heapMetered() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
                                  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}

std::string base64Utf16(const std::u16string& text) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (char16_t unit : text + u'\0') {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const auto byte = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
        const unsigned group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        for (std::size_t i = 0; i < 4; ++i)
            out.push_back(at + i <= bytes.size() ? alphabet[(group >> (18 - 6 * i)) & 63] : '=');
    }
    return out;
}

class AdminCallMemoryTest : public testing::HandlerTest {};

// A call read within its bound and handled (its texts decoded, its records
// made and merged) never holds more of the heap than the message cost: the
// bound counts what the call really holds, so that the logged-on places
// together hold no more than their bounds.
TEST_F(AdminCallMemoryTest, ACallNeverHoldsMoreThanItsMessageCost) {
    if (!heapMetered()) GTEST_SKIP() << "no sanitizer allocator to meter the heap";
    logOn();
    struct Case {
        const char* what;
        std::size_t policies;
        std::size_t entries;
        bool resource;          // resource policies, else connection policies
        bool addresses;         // the texts are the resource policies' computerIps
        std::string text;
        bool kept = false;      // sent to policies that keep these texts already
    };
    const std::vector<Case> cases = {
        // The largest configuration an operator is expected to keep.
        {"1000 policies with 32 groups of 64 characters", 1000, 32, false, false,
         base64Utf16(u"DOMAIN\\" + std::u16string(57, u'g'))},
        {"groups of 16 Base64 characters", 40, 3000, true, false, base64Utf16(u"Grp01")},
        // Each address sent back (the next row) is looked up among those its
        // policy keeps.
        {"computer addresses of 16 characters", 40, 2500, true, true, "10.1.2.3/32:abcd"},
        {"computer addresses of 16 characters sent back", 40, 2500, true, true, "10.1.2.3/32:abcd", true},
        {"computer addresses of 15 characters", 40, 2500, true, true, "10.1.2.3/32:abc"},
        {"computer addresses of 15 characters sent back", 40, 2500, true, true, "10.1.2.3/32:abc", true},
        {"one policy of many addresses", 1, 60000, true, true, "10.1.2.3/32:abc"},
        {"one policy of many addresses sent back", 1, 60000, true, true, "10.1.2.3/32:abc", true},
        {"empty groups", 40, 3000, false, false, "AAA="},
        {"policies without entries", 20000, 0, true, false, ""},
        {"one long group", 1, 1, false, false, base64Utf16(std::u16string(1000000, u'x'))},
    };
    auto handler = std::shared_ptr<RADUAdminHandler>(&handler_, [](RADUAdminHandler*) {});
    kwqgateway::RADUAdminServiceProcessor processor(handler);
    // Each case's policies have uids of their own: only the cases sent
    // back look addresses up among those kept.
    std::int32_t uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kwqgateway::ServerPolicies policies;
        if (c.kept) uid -= static_cast<std::int32_t>(c.policies);  // the uids of the case before
        for (std::size_t i = 0; i < c.policies; ++i) {
            const std::vector<std::string> entries(c.entries, c.text);
            if (c.resource) {
                kwqgateway::ResourceAuthorizationPolicy policy;
                policy.uid = ++uid;
                (c.addresses ? policy.computerIps : policy.userGroups) = entries;
                policies.ResourceAuthorization.push_back(policy);
            } else {
                kwqgateway::ConnectionAuthorizationPolicy policy;
                policy.uid = ++uid;
                policy.policyName = base64Utf16(u"Policy");
                policy.methodes = kwqgateway::AuthenticationMethodes::PASSWORD;
                policy.redirection = kwqgateway::DeviceRedirection::ENABLED;
                policy.userGroupMemebership = entries;
                policies.ConnectionAuthorization.push_back(policy);
            }
        }
        std::string bytes = written([&](auto& client) { client.send_setServerPolicy(policies); });
        policies = {};
        Reading reading(bytes, kAdminCallMessageBound);
        bytes = {};
        auto reply = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>());
        heldNow = heldPeak = 0;
        metering = true;
        const bool served = processor.process(reading.protocol, reply, nullptr);
        metering = false;
        EXPECT_TRUE(served);
        EXPECT_LE(reading.protocol->spent(), kAdminCallMessageBound) << "the call fits its bound";
        EXPECT_LE(static_cast<std::size_t>(heldPeak), reading.protocol->spent())
            << "the call held " << heldPeak << " bytes at most, its message cost " << reading.protocol->spent();
        const auto stored = context().getPolicyLists();
        EXPECT_EQ(c.resource ? stored.second.size() : stored.first.size(), c.policies) << "the policies were set";
    }
}

}  // namespace
}  // namespace kwq
