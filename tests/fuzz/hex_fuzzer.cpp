// libFuzzer entry for the Intel HEX reader. Any input must end in an image or in one of the
// parser's messages, never a crash; and the two ways in (QString text, UTF-8 bytes) must agree.
#include "firmware/firmware_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace zelk;

namespace {

bool hasHexTail(const std::string &message, const std::string &prefix, std::size_t minDigits, std::size_t maxDigits)
{
    if (message.compare(0, prefix.size(), prefix) != 0 || message.back() != '.')
        return false;
    const std::string digits = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    return digits.size() >= minDigits && digits.size() <= maxDigits
           && digits.find_first_not_of("0123456789ABCDEF") == std::string::npos
           && (digits.size() == 1 || digits[0] != '0' || maxDigits == 2);
}

bool isKnownMessage(const std::string &message)
{
    static const std::set<std::string> fixed = {
        "HEX contains records after EOF.",
        "HEX record does not start with colon.",
        "HEX record has an odd number of digits.",
        "HEX record contains non-hex characters.",
        "HEX record length is invalid.",
        "HEX record checksum is invalid.",
        "HEX data record crosses a 64K boundary.",
        "Invalid HEX EOF record.",
        "Invalid HEX extended linear address record.",
        "Invalid HEX start address record.",
        "HEX is missing EOF or application data.",
        "Application must be linked at 0x08004000 and remain below 0x0801A800.",
        "Firmware identity block is missing.",
        "Firmware identity block is invalid.",
        "Application vector table is invalid.",
    };
    return fixed.count(message) || hasHexTail(message, "HEX contains overlapping data at 0x", 1, 8)
           || hasHexTail(message, "Unsupported HEX record type 0x", 2, 2);
}

// The outcome as one string: the message, or the image's identity and CRC.
std::string outcomeOfText(const QString &text)
{
    try {
        const FirmwareImage image = FirmwareImage::fromHexText(text, {});
        if (image.size() < 524 || image.size() > 0x16800 || image.bytes().size() != image.size())
            std::abort();
        return "ok " + std::to_string(image.size()) + ' ' + std::to_string(image.crc32());
    } catch (const FirmwareFormatError &e) {
        if (!isKnownMessage(e.what()))
            std::abort();
        return e.what();
    }
}

std::string outcomeOfUtf8(std::string_view text)
{
    try {
        const firmware::ParsedImage image = firmware::parseHex(text);
        return "ok " + std::to_string(image.bytes.size()) + ' ' + std::to_string(image.crc32);
    } catch (const FirmwareFormatError &e) {
        return e.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::string viaText = outcomeOfText(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
    // A file's bytes are parsed as UTF-8 directly; they must mean what the same text means.
    if (firmware::isValidUtf8(bytes) && outcomeOfUtf8(bytes) != viaText)
        std::abort();
    return 0;
}
