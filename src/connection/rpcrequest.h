// One RPC PDU read from a running channel, and the answer built for it.
// The buffers are C heap blocks owned by the record; they only ever grow,
// so a record taken again from its proxy's pool reuses them.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

namespace kwq {

// A failed growth of a request buffer (or of a connection's PDU buffer)
// raises ReallocationError with this text: an allocation failure that the
// handlers of a connection catch like any other, ending that connection.
inline constexpr const char* kReallocationErrorText = "Error reallocation memory!";

class ReallocationError : public std::bad_alloc {
public:
    const char* what() const noexcept override { return kReallocationErrorText; }
};

struct RPCRequest {
    // Room the send path may append behind an answer PDU: padding, the
    // security trailer and the verifier.
    static constexpr std::uint32_t kResponseReserve = 48;

    std::uint8_t* pdu = nullptr;         // the received PDU
    std::uint32_t pduCapacity = 0;       // allocated size of pdu
    std::uint32_t pduLength = 0;         // length of the PDU (its frag_length once read)
    // The bytes of the IN channel the record holds in the receive window
    // until it is answered, when they are not pduLength: a request joined
    // from fragments holds the bytes of all its fragments as received.
    // 0: pduLength. reservePdu sets it back to 0.
    std::uint32_t windowLength = 0;
    // The memory the gateway counted for the record while it is held for
    // its answer (set when it is handed to the processing thread, given
    // back with its answer). reservePdu sets it back to 0.
    std::uint32_t heldMemory = 0;
    std::uint8_t* extraBuffer = nullptr; // a further block owned by the record
    std::uint8_t* response = nullptr;    // the answer PDU being built
    std::uint32_t responseCapacity = 0;  // allocated size of response
    std::uint32_t responseLength = 0;    // length of the answer in response
    bool pooled = false;                 // made by a proxy's pool (returned or destroyed by it)

    RPCRequest() = default;
    explicit RPCRequest(bool pooledRecord) : pooled(pooledRecord) {}
    ~RPCRequest();
    RPCRequest(const RPCRequest&) = delete;
    RPCRequest& operator=(const RPCRequest&) = delete;

    // Grows pdu to n bytes when smaller; always sets pduLength = n.
    // Raises ReallocationError when the block cannot grow (the old block
    // and capacity stay).
    void reservePdu(std::uint32_t n);
    // Grows response to n + 48 bytes when smaller; responseLength stays.
    void reserveResponse(std::uint32_t n);
    // Releases response, extraBuffer and pdu; the record itself stays.
    void freeBuffers();
    // Lets go of what the buffers hold beyond need: pdu shrinks to the PDU
    // when it holds more than `slack` bytes beyond it, response is released
    // when it holds more than `slack` bytes (the answer is built afresh).
    void trim(std::uint32_t slack);
    // The bytes the two buffers hold.
    std::uint32_t bufferBytes() const { return pduCapacity + responseCapacity; }
    // Releases the buffers and the record (records made with new only).
    void destroy();

    // frag_length (offset 8, little-endian) of the PDU or of the answer;
    // 0 while the buffer is smaller than 10 bytes.
    std::uint16_t pduFragLength() const;
    std::uint16_t responseFragLength() const;
    // The bytes the record holds in the receive window (see windowLength).
    std::uint32_t receivedLength() const { return windowLength != 0 ? windowLength : pduLength; }
};

// Frees a record a pool made (`pooled`); one its maker keeps (a member, a
// local) stays its maker's.
struct RequestFreer {
    void operator()(RPCRequest* request) const noexcept {
        if (request->pooled) request->destroy();
    }
};
// The one owner of a request on its way: from the pool to the connection
// that reads into it, back through the delivery, to the processing thread
// and its answer. Whatever path ends the request frees it once.
using RequestHandle = std::unique_ptr<RPCRequest, RequestFreer>;

}  // namespace kwq
