// The protocol of the admin port: the binary protocol over a buffered
// transport, non-strict read (calls with or without the version word),
// strict write, and a bound on what one message may cost the server.
//
// The cost of a message is the memory that its call holds at most while it
// is read and handled, as the allocator hands it out (blocks of 16 bytes
// with an 8-byte header, 32 at least):
//   - its bytes, and the generated structs its arguments are read into:
//     each element of a list (set, map) the memory it takes once read (a
//     text sizeof(std::string), a struct the size of the interface's
//     largest struct), each text longer than a string holds in place its
//     block;
//   - what the handler makes of them: each text its wide form (a
//     std::wstring of a character for each 3/8 byte of a UTF-16 Base64
//     field, for each byte of any other field) and its place in a list, each
//     struct its policy record and its places in the lists of records;
//   - the largest of the passing copies that one text makes while it is
//     converted (the decoded bytes and a copy of the wide form), and the
//     largest of the tables that look one resource policy's addresses up
//     among those the policy keeps (one entry for each address).
// A string or a list is refused at its header when what it announces cannot
// fit in what is left of the bound, so nothing is allocated that the message
// does not pay for. The first byte over ends the read with
// AdminMessageTooLarge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

namespace kwq {

// What one message may cost before the connection's administrator logon:
// a logon (its names and password, with their wide forms: a password of 256
// characters of three UTF-8 bytes each costs about 8 KB) or
// getServerVersion, and nothing else.
constexpr std::size_t kAdminLogonMessageBound = 16 * 1024;
// What one message may cost after the logon: the largest call an operator
// makes is setServerPolicy with every policy, e.g. 1000 policies with 32
// groups of 64 characters each cost about 18 MB (5.8 MB on the wire).
constexpr std::size_t kAdminCallMessageBound = 20 * 1024 * 1024;
// The longest method name a message header may carry (the longest of the
// interface has 27 characters).
constexpr std::int32_t kAdminMethodNameLimit = 64;

// A message that costs more than its bound.
class AdminMessageTooLarge : public apache::thrift::protocol::TProtocolException {
public:
    explicit AdminMessageTooLarge(std::size_t bound);
    std::size_t bound() const { return bound_; }

private:
    std::size_t bound_;
};

class AdminProtocol : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TBufferedTransport> {
    using Base = apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TBufferedTransport>;
    using TType = apache::thrift::protocol::TType;

public:
    explicit AdminProtocol(std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport);

    // The next message may cost at most `bound`.
    void beginMessage(std::size_t bound);
    // What the message read so far cost.
    std::size_t spent() const { return spent_; }
    std::size_t bound() const { return bound_; }

    uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& messageType,
                                   int32_t& seqid) override;
    uint32_t readStructBegin_virt(std::string& name) override;
    uint32_t readStructEnd_virt() override;
    uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, int16_t& fieldId) override;
    uint32_t readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) override;
    uint32_t readListBegin_virt(TType& elemType, uint32_t& size) override;
    uint32_t readSetBegin_virt(TType& elemType, uint32_t& size) override;
    uint32_t readBool_virt(bool& value) override;
    uint32_t readBool_virt(std::vector<bool>::reference value) override;
    uint32_t readByte_virt(int8_t& byte) override;
    uint32_t readI16_virt(int16_t& i16) override;
    uint32_t readI32_virt(int32_t& i32) override;
    uint32_t readI64_virt(int64_t& i64) override;
    uint32_t readDouble_virt(double& dub) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;
    // Skipping reads through the bounded reads above.
    uint32_t skip_virt(TType type) override;

private:
    // Adds `cost`; throws once the message costs more than its bound.
    uint32_t charge(uint32_t bytes);
    void reserve(std::size_t cost);
    // Refuses `count` elements the rest of the bound cannot pay for, and
    // charges the memory they take beyond their smallest wire form.
    void chargeElements(uint32_t count, std::size_t memory, std::size_t wire);
    uint32_t readText(std::string& str);
    // Whether the text read now is a UTF-16 Base64 field of the call.
    bool inBase64Field() const;
    // Whether the list read now holds a resource policy's addresses.
    bool inAddressList() const;
    // Charges the table that looks up `count` addresses, when it is the
    // largest so far.
    void chargeAddressLookup(uint32_t count);
    // A container header read by the library, whose count limit is the bound.
    template <typename ReadHeader>
    uint32_t countedHeader(ReadHeader read);

    std::size_t bound_ = kAdminLogonMessageBound;
    std::size_t spent_ = 0;
    // The largest passing copy charged so far.
    std::size_t passing_ = 0;
    // The largest table of addresses charged so far.
    std::size_t addressLookup_ = 0;
    // The method of the message, and the field read in each struct open.
    std::string method_;
    std::vector<int16_t> fields_;
};

// Makes an AdminProtocol of every buffered transport (the admin port's).
class AdminProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
public:
    std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

inline std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeAdminProtocolFactory() {
    return std::make_shared<AdminProtocolFactory>();
}

}  // namespace kwq
