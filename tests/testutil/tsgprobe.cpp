// TEST HELPER ONLY: a tunnel client of its own for the end-to-end tests,
// which drive it line by line. Unlike FreeRDP it goes on calling after the
// receive pipe's final PDU, so a test sees what the gateway does with the
// calls of a client that ignores it.
//
//   tsgprobe PORT USER DOMAIN PASSWORD HOSTPORT [WINDOW]
//
// Opens a tunnel through the gateway on 127.0.0.1:PORT, a channel to
// 127.0.0.1:HOSTPORT and its receive pipe, then prints "relaying"; WINDOW
// is the receive window announced in CONN/A1 (65536 without it). Each
// input line "send TEXT" sends TEXT to the host and prints "sent RESULT";
// "await-recycling" waits up to 20 s for the gateway to ask for a new OUT
// channel, which the probe never opens, and prints "recycling-asked" (or
// "no-recycling"); "stop-reading" makes the client read nothing more from
// its OUT channel and prints "reading-stopped"; "quit" (or the end of the
// input) closes the client. The pipe's end prints "pipe-end CODE". Results
// are decimal.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "common/textconv.h"
#include "testutil/tsgclient.h"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

int fail(const std::string& what, const kwq::testutil::TsgClient& client) {
    say("failed " + what + ": " + client.error());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using kwq::testutil::PipeEvent;
    using kwq::testutil::TsgClient;
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: tsgprobe PORT USER DOMAIN PASSWORD HOSTPORT [WINDOW]\n";
        return 2;
    }
    TsgClient::Options options;
    options.port = static_cast<unsigned short>(std::atoi(argv[1]));
    options.user = kwq::fromUtf8(argv[2]);
    options.domain = kwq::fromUtf8(argv[3]);
    options.password = kwq::fromUtf8(argv[4]);
    const auto hostPort = static_cast<std::uint16_t>(std::atoi(argv[5]));
    if (argc == 7) options.receiveWindow = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));

    TsgClient client(options);
    if (!client.open()) return fail("open", client);
    if (client.createTunnel().code() != 0) return fail("CreateTunnel", client);
    if (client.authorizeTunnel().code() != 0) return fail("AuthorizeTunnel", client);
    if (client.createChannel({L"127.0.0.1"}, hostPort).code() != 0) return fail("CreateChannel", client);
    const auto pipe = client.setupReceivePipe([](const PipeEvent& e) {
        if (e.kind == PipeEvent::Kind::End || e.kind == PipeEvent::Kind::Fault)
            say("pipe-end " + std::to_string(e.code));
    });
    if (pipe == 0) return fail("SetupReceivePipe", client);
    say("relaying");

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "await-recycling") {
            // OUT_R1/A1 is the only RTS PDU the client leaves to nextPdu().
            bool asked = false;
            for (;;) {
                const auto pdu = client.nextPdu(std::chrono::seconds(20));
                if (pdu.kind == kwq::testutil::Answer::Kind::Rts) asked = true;
                if (asked || pdu.kind == kwq::testutil::Answer::Kind::TimedOut ||
                    pdu.kind == kwq::testutil::Answer::Kind::Closed)
                    break;
            }
            say(asked ? "recycling-asked" : "no-recycling");
            continue;
        }
        if (line == "stop-reading") {
            client.stopReading();
            say("reading-stopped");
            continue;
        }
        if (line.rfind("send ", 0) != 0) continue;
        const std::string text = line.substr(5);
        const auto sent = client.sendToServer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        say(sent.decoded ? "sent " + std::to_string(sent.out.result) : "sent-unanswered " + client.error());
    }
    client.close();
    return 0;
}
