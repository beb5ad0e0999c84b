/*
 * Manages the three C heap blocks of an RPCRequest (pdu, response, extraBuffer): they grow with
 * realloc, are trimmed after use and are freed together. Growing throws ReallocationError and
 * keeps the old block. The frag_length of the pdu or response block is read as the little-endian
 * 16-bit value at offset 8.
 */
#include "connection/rpcrequest.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/bytes.h"

namespace kwq {
namespace {

// Grows a C heap block to n bytes; on failure the block stays as it was.
void grow(std::uint8_t*& block, std::uint32_t& capacity, std::uint32_t n) {
    // realloc leaves the old block valid on failure, so block and capacity change only after it
    // succeeds.
    void* grown = std::realloc(block, n);
    if (grown == nullptr) throw ReallocationError();
    block = static_cast<std::uint8_t*>(grown);
    capacity = n;
}

std::uint16_t fragLengthOf(const std::uint8_t* block, std::uint32_t capacity) {
    // Offset 8 plus two bytes needs 10; a missing or shorter block gives 0.
    if (block == nullptr || capacity < 10) return 0;
    ByteReader reader(block, capacity);
    std::uint16_t fragLength = 0;
    reader.seek(8);
    reader.readU16LE(fragLength);
    return fragLength;
}

}  // namespace

RPCRequest::~RPCRequest() { freeBuffers(); }

void RPCRequest::reservePdu(std::uint32_t n) {
    if (pduCapacity < n) grow(pdu, pduCapacity, n);
    pduLength = n;
    windowLength = 0;
    heldMemory = 0;
}

void RPCRequest::reserveResponse(std::uint32_t n) {
    // Throws before n plus kResponseReserve could wrap past 32 bits.
    if (n > std::numeric_limits<std::uint32_t>::max() - kResponseReserve) throw ReallocationError();
    const std::uint32_t wanted = n + kResponseReserve;
    if (responseCapacity < wanted) grow(response, responseCapacity, wanted);
}

void RPCRequest::freeBuffers() {
    std::free(response);
    std::free(extraBuffer);
    std::free(pdu);
    // Nulling makes a later freeBuffers, such as the destructor's, free nothing twice.
    response = extraBuffer = pdu = nullptr;
    responseCapacity = responseLength = pduCapacity = pduLength = 0;
}

void RPCRequest::trim(std::uint32_t slack) {
    // Shrinks only when unused space exceeds slack: capacity 4096, length 100, slack 1024 gives
    // 3996 > 1024, so the block shrinks to 100 bytes.
    if (pdu != nullptr && pduLength != 0 && pduCapacity - std::min(pduCapacity, pduLength) > slack) {
        // Shrinking a block in place never fails in practice; if it does,
        // the larger block stays.
        if (void* shrunk = std::realloc(pdu, pduLength)) {
            pdu = static_cast<std::uint8_t*>(shrunk);
            pduCapacity = pduLength;
        }
    }
    // The response block is freed outright rather than shrunk.
    if (responseCapacity > slack) {
        std::free(response);
        response = nullptr;
        responseCapacity = responseLength = 0;
    }
}

// The object must have been made with new.
void RPCRequest::destroy() { delete this; }

std::uint16_t RPCRequest::pduFragLength() const { return fragLengthOf(pdu, pduCapacity); }
std::uint16_t RPCRequest::responseFragLength() const { return fragLengthOf(response, responseCapacity); }

}  // namespace kwq
