// TEST HELPER ONLY: a tunnel client of its own for the end-to-end tests,
// which drive it line by line. Unlike FreeRDP it goes on calling after the
// receive pipe's final PDU, so a test sees what the gateway does with the
// calls of a client that ignores it.
//
//   tsgprobe PORT USER DOMAIN PASSWORD HOSTPORT [WINDOW]
//   tsgprobe PORT USER DOMAIN PASSWORD --repeat-channel SECONDS HOSTPORT NAME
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
//
// The second form opens and authorises a tunnel, then calls CreateChannel
// to NAME (a name of digits alone stands for that many 'x') on HOSTPORT
// again and again for SECONDS, as a client that is refused and tries
// again; it prints "channels N RESULT" (the calls made, the last result)
// and closes the client.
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

// CreateChannel to one name, again and again for `seconds`.
int repeatChannel(kwq::testutil::TsgClient& client, int seconds, std::uint16_t hostPort, const std::string& name) {
    const bool count = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    const std::wstring wanted = count ? std::wstring(std::stoul(name), L'x') : kwq::fromUtf8(name);
    if (client.createTunnel().code() != 0) return fail("CreateTunnel", client);
    if (client.authorizeTunnel().code() != 0) return fail("AuthorizeTunnel", client);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint64_t calls = 0;
    std::uint32_t last = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto answer = client.createChannel({wanted}, hostPort);
        if (!answer.decoded && !answer.answer.isFault()) return fail("CreateChannel", client);
        last = answer.code();
        ++calls;
    }
    say("channels " + std::to_string(calls) + " " + std::to_string(last));
    client.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using kwq::testutil::PipeEvent;
    using kwq::testutil::TsgClient;
    const bool repeat = argc == 9 && std::string(argv[5]) == "--repeat-channel";
    if (argc != 6 && argc != 7 && !repeat) {
        std::cerr << "usage: tsgprobe PORT USER DOMAIN PASSWORD HOSTPORT [WINDOW]\n"
                     "       tsgprobe PORT USER DOMAIN PASSWORD --repeat-channel SECONDS HOSTPORT NAME\n";
        return 2;
    }
    TsgClient::Options options;
    options.port = static_cast<unsigned short>(std::atoi(argv[1]));
    options.user = kwq::fromUtf8(argv[2]);
    options.domain = kwq::fromUtf8(argv[3]);
    options.password = kwq::fromUtf8(argv[4]);
    if (repeat) {
        TsgClient client(options);
        if (!client.open()) return fail("open", client);
        return repeatChannel(client, std::atoi(argv[6]), static_cast<std::uint16_t>(std::atoi(argv[7])), argv[8]);
    }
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
