// libFuzzer target: the Telnet / RFC 2217 decoder and the COM-PORT replies, as a network port
// reads them. However the stream is cut, the same data and commands come out; a subnegotiation
// never grows past its cap; every COM-PORT payload parses into a reply or none, never a crash.
#include "link/network_serial_port.h"

#include "fuzz_support.h"

#include <QList>
#include <QString>

using namespace zelk;

namespace {

struct Outcome
{
    QByteArray data;
    QList<telnet::Decoder::Command> commands;
    QList<std::optional<telnet::ComPortReply>> replies;
    bool overflowed = false;
    bool operator==(const Outcome &) const = default;
};

Outcome decode(const std::vector<QByteArray> &chunks)
{
    telnet::Decoder decoder;
    Outcome out;
    for (const QByteArray &chunk : chunks) {
        const bool whole = decoder.feed(
            chunk,
            [&](const QByteArray &d) {
                fuzz::check(!d.isEmpty(), "empty data run handed over");
                out.data += d;
                return true;
            },
            [&](const telnet::Decoder::Command &c) {
                fuzz::check(c.payload.size() <= telnet::Decoder::kMaxSubnegotiationBytes, "subnegotiation over its cap");
                fuzz::check(c.verb == telnet::SB || c.payload.isEmpty(), "payload on a command without one");
                out.commands.append(c);
                if (c.verb == telnet::SB && c.option == 44) {
                    const auto reply = telnet::parseComPortReply(c.payload);
                    if (reply) {
                        fuzz::check(reply->command >= 1 && reply->command <= 5, "reply to a command we never send");
                        fuzz::check(reply->command == 1 || reply->baudRate == 0, "speed on a reply that has none");
                    }
                    out.replies.append(reply);
                }
                return true;
            });
        fuzz::check(whole == !decoder.overflowed(), "feed's result and overflowed() disagree");
        if (!whole) {
            out.overflowed = true;
            break;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const fuzz::Chunked input = fuzz::chunked(data, size);
    const Outcome whole = decode({input.stream});
    const Outcome cut = decode(input.chunks);
    fuzz::check(whole == cut, "cutting the stream changed what it decodes to");

    // Escaping then decoding gives the bytes back as one data run, with no command.
    const Outcome echoed = decode({telnet::escapeIac(input.stream)});
    fuzz::check(echoed.commands.isEmpty() && echoed.data == input.stream, "escaped data did not decode to itself");
    return 0;
}
