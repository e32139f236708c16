// The V.253 voice formats; see v253.h.
//
// State: the driver state below, control thread only.
#include "voice/v253.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

bool v253Active = false;             // control thread
std::vector<V253Format> v253Offered; // control thread

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The fields of a method line, split at commas outside quotes and
// parentheses; the "+VSM:" prefix removed.
std::vector<std::string_view> Fields(std::string_view line) {
    line = Trim(line);
    if (line.substr(0, 5) == "+VSM:") line = Trim(line.substr(5));
    std::vector<std::string_view> out;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ',';
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            out.push_back(Trim(line.substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

bool Number(std::string_view s, unsigned& value) {
    if (s.empty() || s.size() > 9) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// The name's letters and digits, upper case: "8-bit uLaw" -> "8BITULAW".
std::string Squeezed(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

bool Has(const std::string& s, std::string_view what) {
    return s.find(what) != std::string::npos;
}

// Whether a rate field ("8000", "(7200,8000,11025)", "(7200-11025)")
// offers 8000 samples a second.
bool Offers8000(std::string_view field) {
    std::string_view f = field;
    if (!f.empty() && f.front() == '(') f.remove_prefix(1);
    if (!f.empty() && f.back() == ')') f.remove_suffix(1);
    while (!f.empty()) {
        const size_t comma = f.find(',');
        std::string_view item = Trim(f.substr(0, comma));
        f.remove_prefix(comma == std::string_view::npos ? f.size() : comma + 1);
        const size_t dash = item.find('-');
        unsigned lo = 0, hi = 0;
        if (dash == std::string_view::npos) {
            if (Number(item, lo) && lo == V253_RATE) return true;
        } else if (Number(Trim(item.substr(0, dash)), lo) &&
                   Number(Trim(item.substr(dash + 1)), hi) && lo <= V253_RATE && V253_RATE <= hi) {
            return true;
        }
    }
    return false;
}

int Quality(G711Coding c) {
    switch (c) {
    case G711Coding::Linear8:
        return 1;
    case G711Coding::ALaw:
        return 2;
    default:
        return 3;
    }
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

bool IsVsmMethodLine(std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    unsigned id = 0;
    return f.size() >= 2 && Number(f[0], id) && f[1].size() >= 2 && f[1].front() == '"' &&
           f[1].back() == '"';
}

std::optional<V253Format> ParseVsmLine(std::string_view line) {
    if (!IsVsmMethodLine(line)) return std::nullopt;
    const std::vector<std::string_view> f = Fields(line);
    V253Format fmt;
    Number(f[0], fmt.id);
    fmt.name = std::string(f[1].substr(1, f[1].size() - 2));
    const std::string n = Squeezed(fmt.name);
    // Bits a sample: the field after the name when there is one; a name
    // without it must say 8 bits itself or be a G.711 name.
    unsigned bits = 0;
    if (f.size() >= 3 && !Number(f[2], bits)) return std::nullopt;
    if (Has(n, "ULAW") || Has(n, "MULAW") || n == "G711U" || Has(n, "G711MU") || Has(n, "PCMU"))
        fmt.coding = G711Coding::MuLaw;
    else if (Has(n, "ALAW") || n == "G711A" || Has(n, "PCMA"))
        fmt.coding = G711Coding::ALaw;
    else if ((Has(n, "UNSIGNED") && (Has(n, "PCM") || Has(n, "LINEAR"))) ||
             (Has(n, "8BIT") && Has(n, "LINEAR") && !Has(n, "SIGNED")))
        // Linear 8-bit without a sign is unsigned (0x80 the middle), as the
        // Conexant and Rockwell "8-BIT LINEAR" method is.
        fmt.coding = G711Coding::Linear8;
    else
        return std::nullopt;
    if (bits != 0 && bits != 8) return std::nullopt;
    // The rates: any field after the name may hold them; without one the
    // method's rate is taken to be the telephone's 8000.
    bool rateGiven = false, rateOk = false;
    for (size_t i = 3; i < f.size(); ++i) {
        unsigned v = 0;
        const bool list = !f[i].empty() && f[i].front() == '(';
        if (!list && !(Number(f[i], v) && v >= 4000)) continue;
        if (list) {
            // "(0)" and the like are the other parameters' ranges.
            std::string_view inner = f[i].substr(1);
            unsigned first = 0;
            size_t end = inner.find_first_of(",-)");
            if (!Number(Trim(inner.substr(0, end)), first) || first < 4000) continue;
        }
        rateGiven = true;
        rateOk = rateOk || Offers8000(f[i]);
    }
    if (rateGiven && !rateOk) return std::nullopt;
    return fmt;
}

std::optional<V253Format> ChooseV253Format(unsigned method, std::span<const V253Format> offered) {
    if (offered.empty()) return std::nullopt;
    int want = 3; // 0 (listening only) and 4: the best
    if (method == 1 || method == 2) want = 1;
    if (method == 3 || method == 30) want = 2;
    const V253Format* best = nullptr;
    for (const V253Format& f : offered) {
        if (best == nullptr) {
            best = &f;
            continue;
        }
        const int d = std::abs(Quality(f.coding) - want);
        const int db = std::abs(Quality(best->coding) - want);
        if (d < db || (d == db && Quality(f.coding) > Quality(best->coding))) best = &f;
    }
    return *best;
}

std::array<uint8_t, V253_WAV_HEADER_SIZE> V253WavHeader(G711Coding coding, uint32_t dataBytes) {
    std::array<uint8_t, V253_WAV_HEADER_SIZE> h{};
    uint8_t* p = h.data();
    std::copy_n("RIFF", 4, p);
    Put32(p + 4, dataBytes > UINT32_MAX - 36 ? UINT32_MAX : dataBytes + 36);
    std::copy_n("WAVEfmt ", 8, p + 8);
    Put32(p + 16, 16);
    Put16(p + 20, G711WavTag(coding));
    Put16(p + 22, 1);         // mono
    Put32(p + 24, V253_RATE); // samples a second
    Put32(p + 28, V253_RATE); // bytes a second
    Put16(p + 32, 1);         // bytes a frame
    Put16(p + 34, 8);         // bits a sample
    std::copy_n("data", 4, p + 36);
    Put32(p + 40, dataBytes);
    return h;
}

std::optional<G711Coding> V253WavCoding(std::span<const uint8_t> header) {
    if (header.size() < V253_WAV_HEADER_SIZE) return std::nullopt;
    const uint8_t* p = header.data();
    if (std::string_view(reinterpret_cast<const char*>(p), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<const char*>(p + 8), 8) != "WAVEfmt " ||
        std::string_view(reinterpret_cast<const char*>(p + 36), 4) != "data")
        return std::nullopt;
    const unsigned tag = p[20] | p[21] << 8;
    if ((p[22] | p[23] << 8) != 1 || Le32(p + 24) != V253_RATE || (p[34] | p[35] << 8) != 8)
        return std::nullopt;
    if (tag == 1) return G711Coding::Linear8;
    if (tag == 6) return G711Coding::ALaw;
    if (tag == 7) return G711Coding::MuLaw;
    return std::nullopt;
}

void SetV253Driver(bool active, std::vector<V253Format> offered) {
    v253Active = active;
    v253Offered = std::move(offered);
}

bool V253Active() {
    return v253Active;
}

std::span<const V253Format> V253Offered() {
    return v253Offered;
}

unsigned V253VoiceLine(unsigned zyxelLine) {
    switch (zyxelLine) {
    case 2:
        return 1; // off hook, the modem on the telephone line
    case 16:
        return 4; // on hook, the modem's speaker
    default:
        return zyxelLine;
    }
}
