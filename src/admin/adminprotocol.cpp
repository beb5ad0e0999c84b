#include "admin/adminprotocol.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "common/policy.h"
#include "kwqgateway/kwqgateway_types.h"

namespace kwq {

namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
namespace protocol = apache::thrift::protocol;

// The block the allocator hands out for a request of `bytes`: an 8-byte
// header, rounded up to 16 bytes, 32 at least.
constexpr std::size_t block(std::size_t bytes) {
    return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// The heap a std::string or std::wstring of `length` characters of
// `width` bytes takes: none while it fits in place (15 bytes), else a
// block for at least twice that, as the library grows a string from its
// place.
std::size_t textHeap(std::size_t length, std::size_t width) {
    const std::size_t inPlace = 15 / width;
    if (length <= inPlace) return 0;
    return block((std::max(length, 2 * inPlace) + 1) * width);
}

// The memory one element of a container takes once read into the generated
// structs, and once the handler made a record of it.
constexpr std::size_t kLargestStruct =
    std::max({sizeof(kwqgateway::ConnectionStatistic), sizeof(kwqgateway::ServerStatistic),
              sizeof(kwqgateway::CertInfo), sizeof(kwqgateway::ConnectionAuthorizationPolicy),
              sizeof(kwqgateway::ResourceAuthorizationPolicy), sizeof(kwqgateway::ServerPolicies),
              sizeof(kwqgateway::LoginAuthInfo), sizeof(kwqgateway::ServerConfig),
              sizeof(kwqgateway::MessageConfig)});
// A policy record with its shared count, and its places in the lists of
// records (the new list, the merge's two and the copy of the kept one, each
// grown up to twice its length).
constexpr std::size_t kLargestRecord =
    block(std::max(sizeof(ConnectionPolicy), sizeof(ResourcePolicy)) + 16) + 4 * 2 * sizeof(std::shared_ptr<int>);

// An address of a resource policy in the table that finds it among the
// addresses the policy keeps (decodeAddressList): a node of the hash table
// (its link, the text's view, the entry found and the hash) and its bucket.
// The table lives while one policy is converted, so only the largest counts.
constexpr std::size_t kAddressLookupEntry =
    block(sizeof(void*) + sizeof(std::pair<const std::string_view, const std::wstring*>) + sizeof(std::size_t)) +
    sizeof(void*);

std::size_t memoryOf(TType type) {
    switch (type) {
        case protocol::T_STRING:
            return sizeof(std::string) + sizeof(std::wstring);
        case protocol::T_STRUCT:
            return kLargestStruct + kLargestRecord;
        case protocol::T_MAP:
            return sizeof(std::map<std::string, std::string>);
        case protocol::T_SET:
        case protocol::T_LIST:
            return sizeof(std::vector<std::string>);
        default:
            return 8;  // the widest number
    }
}

std::size_t wireOf(TType type) {
    switch (type) {
        case protocol::T_BOOL:
        case protocol::T_BYTE:
        case protocol::T_STRUCT:  // the field stop
            return 1;
        case protocol::T_I16:
            return 2;
        case protocol::T_I32:
        case protocol::T_STRING:  // the length
            return 4;
        case protocol::T_I64:
        case protocol::T_DOUBLE:
            return 8;
        case protocol::T_SET:
        case protocol::T_LIST:
            return 5;
        case protocol::T_MAP:
            return 6;
        default:
            // Not a type: the element is refused when read; until then it
            // costs what the widest does.
            return 1;
    }
}

constexpr std::size_t kCountLimit = std::numeric_limits<int32_t>::max() / 16;

}  // namespace

AdminMessageTooLarge::AdminMessageTooLarge(std::size_t bound)
    : TProtocolException(TProtocolException::SIZE_LIMIT,
                         "The message is larger than the " + std::to_string(bound) + " bytes a call may take."),
      bound_(bound) {}

AdminProtocol::AdminProtocol(std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport)
    // The method name in the header is read by the library with its string
    // limit; every other string and list is checked here.
    : Base(std::move(transport), kAdminMethodNameLimit, 0, false, true) {
    beginMessage(kAdminLogonMessageBound);
}

void AdminProtocol::beginMessage(std::size_t bound) {
    bound_ = bound;
    spent_ = 0;
    passing_ = 0;
    addressLookup_ = 0;
    method_.clear();
    fields_.clear();
    // Every element costs a byte at least, so no count above the bound can
    // be paid; the library multiplies a count by up to 16 in an int before
    // this protocol sees it, so no count above 2^31 / 16 reaches it either.
    setContainerSizeLimit(static_cast<int32_t>(std::min<std::size_t>(std::max<std::size_t>(bound, 1), kCountLimit)));
}

void AdminProtocol::reserve(std::size_t cost) {
    if (cost > bound_ - spent_) {
        spent_ = bound_;
        throw AdminMessageTooLarge(bound_);
    }
}

uint32_t AdminProtocol::charge(uint32_t bytes) {
    reserve(bytes);
    spent_ += bytes;
    return bytes;
}

void AdminProtocol::chargeElements(uint32_t count, std::size_t memory, std::size_t wire) {
    // count is below 2^31, memory a few hundred: no overflow in 64 bits.
    const std::size_t smallest = static_cast<std::size_t>(count) * std::max(memory, wire);
    reserve(smallest);
    // The wire bytes are charged as they are read; the memory beyond them now.
    if (memory > wire) spent_ += static_cast<std::size_t>(count) * (memory - wire);
}

void AdminProtocol::chargeAddressLookup(uint32_t count) {
    // count is below 2^31: no overflow in 64 bits.
    const std::size_t table = static_cast<std::size_t>(count) * kAddressLookupEntry;
    if (table <= addressLookup_) return;
    reserve(table - addressLookup_);
    spent_ += table - addressLookup_;
    addressLookup_ = table;
}

template <typename ReadHeader>
uint32_t AdminProtocol::countedHeader(ReadHeader read) {
    try {
        return read();
    } catch (const TProtocolException& e) {
        // A count above the container limit: more than the bound can pay.
        if (e.getType() == TProtocolException::SIZE_LIMIT) {
            spent_ = bound_;
            throw AdminMessageTooLarge(bound_);
        }
        throw;
    }
}

// The UTF-16 Base64 fields a call brings in, by the fields that lead to
// them from the call's arguments: the policies' names, descriptions and
// groups, the consent and service messages.
bool AdminProtocol::inBase64Field() const {
    const auto at = [this](std::initializer_list<int16_t> path) {
        return fields_.size() == path.size() + 1 && std::equal(path.begin(), path.end(), fields_.begin());
    };
    if (method_ == "setServerPolicy") {
        const int16_t field = fields_.empty() ? 0 : fields_.back();
        if (at({1, 1})) return field == 2 || field == 6 || field == 7;
        if (at({1, 2})) return field == 2 || field == 3 || field == 5;
    } else if (method_ == "setMessageConfig" && at({1})) {
        return fields_.back() == 3 || fields_.back() == 6;
    }
    return false;
}

bool AdminProtocol::inAddressList() const {
    const std::initializer_list<int16_t> path = {1, 2, 6};  // ServerPolicies, ResourceAuthorization, computerIps
    return method_ == "setServerPolicy" && fields_.size() == path.size() &&
           std::equal(path.begin(), path.end(), fields_.begin());
}

uint32_t AdminProtocol::readText(std::string& str) {
    int32_t size = 0;
    const uint32_t header = charge(Base::readI32(size));
    if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    const auto length = static_cast<std::size_t>(size);
    // Its wide form: a character for each 3/8 byte of Base64, else for each
    // byte. The passing copies: the decoded bytes and a copy of the wide form.
    const std::size_t wide = textHeap(inBase64Field() ? length / 4 * 3 / 2 : length, sizeof(wchar_t));
    const std::size_t passing = block(length / 4 * 3 + 2) + wide;
    // Its bytes are charged as they are read: beyond them, the block that
    // holds them.
    const std::size_t heap = textHeap(length, 1);
    const std::size_t held = std::max(heap, length) + wide + (passing > passing_ ? passing - passing_ : 0);
    // Allocated before its bytes arrive: only what the bound can pay for.
    reserve(held);
    spent_ += held - length;
    passing_ = std::max(passing_, passing);
    str.resize(length);
    if (size > 0) trans_->readAll(reinterpret_cast<uint8_t*>(&str[0]), static_cast<uint32_t>(size));
    return header + charge(static_cast<uint32_t>(size));
}

uint32_t AdminProtocol::readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& messageType,
                                              int32_t& seqid) {
    // The name is at most kAdminMethodNameLimit bytes (the library's limit);
    // the strict header has 12 bytes besides, the old one 9.
    reserve(static_cast<std::size_t>(kAdminMethodNameLimit) + 12);
    const uint32_t read = charge(Base::readMessageBegin(name, messageType, seqid));
    method_ = name;
    return read;
}

uint32_t AdminProtocol::readStructBegin_virt(std::string& name) {
    fields_.push_back(0);
    return Base::readStructBegin(name);
}

uint32_t AdminProtocol::readStructEnd_virt() {
    if (!fields_.empty()) fields_.pop_back();
    return Base::readStructEnd();
}

uint32_t AdminProtocol::readFieldBegin_virt(std::string& name, TType& fieldType, int16_t& fieldId) {
    const uint32_t read = charge(Base::readFieldBegin(name, fieldType, fieldId));
    if (!fields_.empty()) fields_.back() = fieldId;
    return read;
}

uint32_t AdminProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) {
    const uint32_t read = charge(countedHeader([&] { return Base::readMapBegin(keyType, valType, size); }));
    chargeElements(size, memoryOf(keyType) + memoryOf(valType), wireOf(keyType) + wireOf(valType));
    return read;
}

uint32_t AdminProtocol::readListBegin_virt(TType& elemType, uint32_t& size) {
    const uint32_t read = charge(countedHeader([&] { return Base::readListBegin(elemType, size); }));
    chargeElements(size, memoryOf(elemType), wireOf(elemType));
    if (inAddressList()) chargeAddressLookup(size);
    return read;
}

uint32_t AdminProtocol::readSetBegin_virt(TType& elemType, uint32_t& size) {
    const uint32_t read = charge(countedHeader([&] { return Base::readSetBegin(elemType, size); }));
    chargeElements(size, memoryOf(elemType), wireOf(elemType));
    return read;
}

uint32_t AdminProtocol::readBool_virt(bool& value) { return charge(Base::readBool(value)); }

uint32_t AdminProtocol::readBool_virt(std::vector<bool>::reference value) {
    bool read = false;
    const uint32_t bytes = readBool_virt(read);
    value = read;
    return bytes;
}

uint32_t AdminProtocol::readByte_virt(int8_t& byte) { return charge(Base::readByte(byte)); }
uint32_t AdminProtocol::readI16_virt(int16_t& i16) { return charge(Base::readI16(i16)); }
uint32_t AdminProtocol::readI32_virt(int32_t& i32) { return charge(Base::readI32(i32)); }
uint32_t AdminProtocol::readI64_virt(int64_t& i64) { return charge(Base::readI64(i64)); }
uint32_t AdminProtocol::readDouble_virt(double& dub) { return charge(Base::readDouble(dub)); }
uint32_t AdminProtocol::readString_virt(std::string& str) { return readText(str); }
uint32_t AdminProtocol::readBinary_virt(std::string& str) { return readText(str); }

uint32_t AdminProtocol::skip_virt(TType type) {
    return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this), type);
}

std::shared_ptr<apache::thrift::protocol::TProtocol> AdminProtocolFactory::getProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
    auto buffered = std::dynamic_pointer_cast<apache::thrift::transport::TBufferedTransport>(transport);
    if (!buffered) buffered = std::make_shared<apache::thrift::transport::TBufferedTransport>(std::move(transport));
    return std::make_shared<AdminProtocol>(std::move(buffered));
}

}  // namespace kwq
