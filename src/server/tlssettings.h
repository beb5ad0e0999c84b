// The listener's TLS settings: the configured cipher list and the four
// protocol version switches (server.cipher, server.enableTLSv1 ... _3).
#pragma once

#include <string>

namespace kwq {

struct TlsSettings {
    std::wstring cipher;
    bool enableTLSv1 = false;
    bool enableTLSv1_1 = true;
    bool enableTLSv1_2 = true;
    bool enableTLSv1_3 = true;
};

}  // namespace kwq
