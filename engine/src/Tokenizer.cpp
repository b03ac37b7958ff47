/*
 * Builds a trie from a vocabulary text and uses it to turn bytes into token ids and back. Loading
 * runs Load, FromText, ParseLiteral and Add for each line, then sorts each node's children once;
 * the lookups depend on that sort, so encoding may start only after it. The finished tokenizer is
 * read through const methods. The streaming decoder on top keeps the unfinished tail of a UTF-8
 * sequence between calls, and CompleteUtf8Prefix decides where that tail begins.
 */
#include "Tokenizer.h"

#include <QFile>
#include <algorithm>
#include <charconv>

namespace engine {

namespace {

// Splits the code point into groups of six bits behind a lead byte that tells the length: 0x3042
// gives e3 81 82. The last branch has room for code points up to 0x10ffff, which the \U case
// checks before it calls this.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Gives -1 for a character that is no hex digit, so that a short or malformed escape is refused
// instead of read as zero.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a Python string or bytes literal. A string literal's characters become their UTF-8
// bytes; the source text between escapes is already UTF-8. A \x escape is a code point in a
// string literal and a raw byte in a bytes literal.
bool ParseLiteral(std::string_view text, std::string& out) {
    bool isBytes = false;
    if (!text.empty() && text.front() == 'b') {
        isBytes = true;
        text.remove_prefix(1);
    }
    // The size test comes first so that a lone quote is not taken for both the opening and the
    // closing one.
    if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front())
        return false;
    const char quote = text.front();
    text = text.substr(1, text.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The outer quotes are already gone, so a bare quote here means that the literal ended
        // earlier, as in 'a'b'.
        if (c == quote) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character had escaped the closing quote, so the literal was
        // never closed.
        if (++i >= text.size()) return false;
        const char e = text[i];
        // Reads the digits after the escape letter at i and leaves i on the last of them; the
        // loop's own ++i then steps past the escape. On failure i does not move, and each caller
        // gives up at once.
        auto hex = [&](int digits, std::uint32_t& value) {
            value = 0;
            for (int d = 1; d <= digits; ++d) {
                if (i + d >= text.size()) return false;
                const int h = HexValue(text[i + d]);
                if (h < 0) return false;
                value = value * 16 + static_cast<std::uint32_t>(h);
            }
            i += digits;
            return true;
        };
        std::uint32_t value = 0;
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 'x':
                if (!hex(2, value)) return false;
                // \xe9 becomes the two bytes c3 a9 in a string literal, but the single byte e9 in
                // a bytes literal. Tokens that hold part of a UTF-8 sequence can only be written
                // the second way.
                if (isBytes) {
                    out += static_cast<char>(value);
                } else {
                    AppendUtf8(out, value);
                }
                break;
            case 'u':
                if (isBytes || !hex(4, value)) return false;
                AppendUtf8(out, value);
                break;
            case 'U':
                if (isBytes || !hex(8, value) || value > 0x10ffff) return false;
                AppendUtf8(out, value);
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::Load(const QString& path, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot open: %2").arg(path, file.errorString());
        return nullptr;
    }
    // The vocabulary is about 1 MB; anything far beyond that is not one.
    if (file.size() > 64 * 1024 * 1024) {
        error = QStringLiteral("%1: too large for a vocabulary (%2 bytes)").arg(path).arg(file.size());
        return nullptr;
    }
    // The buffer outlives the FromText call that views it, and the tokenizer keeps copies of the
    // token bytes, so nothing points into it afterwards.
    const QByteArray text = file.readAll();
    return FromText(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), path, error);
}

std::unique_ptr<Tokenizer> Tokenizer::FromText(std::string_view text, const QString& name, QString& error) {
    std::unique_ptr<Tokenizer> tokenizer(new Tokenizer);
    // The root has to exist before the first Add, which starts its walk at index 0.
    tokenizer->nodes_.emplace_back();
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t lineEnd = text.find('\n');
        std::string_view line = text.substr(0, lineEnd);
        // The last line may lack its line feed; then the rest of the text is consumed and the loop
        // ends.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The literal may contain spaces itself, so the fields are cut at the first and the last
        // space of the line: in "33 ' ' 1" the literal is the quoted space between them.
        const std::size_t firstSpace = line.find(' ');
        const std::size_t lastSpace = line.rfind(' ');
        int id = 0;
        std::size_t length = 0;
        std::string bytes;
        // Comparing the end pointers refuses trailing characters, as in "12x". An empty or
        // overflowing number leaves id or length at 0, and the next test turns both down, since an
        // id must be positive and the bytes not empty.
        const bool ok =
            firstSpace != std::string_view::npos && lastSpace > firstSpace &&
            std::from_chars(line.data(), line.data() + firstSpace, id).ptr == line.data() + firstSpace &&
            std::from_chars(line.data() + lastSpace + 1, line.data() + line.size(), length).ptr ==
                line.data() + line.size() &&
            ParseLiteral(line.substr(firstSpace + 1, lastSpace - firstSpace - 1), bytes);
        // The upper bound on id also bounds the table that Add resizes to the largest id. The
        // length counts decoded bytes, not characters of the literal.
        if (!ok || id <= 0 || id > 1 << 22 || bytes.empty() || bytes.size() != length) {
            error = QStringLiteral(
                        "%1: line %2 is not \"ID LITERAL LENGTH\" with a positive id and the "
                        "literal's byte count")
                        .arg(name)
                        .arg(lineNumber);
            return nullptr;
        }
        if (!tokenizer->Add(id, bytes)) {
            error = QStringLiteral("%1: line %2: id %3 or its bytes appear twice")
                        .arg(name)
                        .arg(lineNumber)
                        .arg(id);
            return nullptr;
        }
    }
    if (tokenizer->bytes_.empty()) {
        error = QStringLiteral("%1: no tokens").arg(name);
        return nullptr;
    }
    // Add appends children in the order they arrive, while Child searches by halves, so this must
    // follow the last Add.
    for (Node& node : tokenizer->nodes_) std::sort(node.next.begin(), node.next.end());
    return tokenizer;
}

// Returns false for a repeated id or repeated bytes. The tables may already be changed by then;
// FromText drops the whole tokenizer in that case.
bool Tokenizer::Add(int id, const std::string& bytes) {
    if (static_cast<std::size_t>(id) >= bytes_.size()) bytes_.resize(static_cast<std::size_t>(id) + 1);
    // An empty entry marks a free id, which works because FromText lets no empty token through.
    if (!bytes_[static_cast<std::size_t>(id)].empty()) return false;
    bytes_[static_cast<std::size_t>(id)] = bytes;
    int node = 0;
    for (char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        int child = -1;
        // The children are not sorted yet during loading, so this is a plain scan.
        for (const auto& [b, n] : nodes_[static_cast<std::size_t>(node)].next) {
            if (b == byte) child = n;
        }
        if (child < 0) {
            child = static_cast<int>(nodes_.size());
            // Nodes refer to each other by index because the emplace_back that follows may move
            // the whole vector; a reference into it would not survive.
            nodes_[static_cast<std::size_t>(node)].next.emplace_back(byte, child);
            nodes_.emplace_back();
        }
        node = child;
    }
    // A token that is a prefix of an earlier one creates no nodes and only marks an existing one;
    // a mark already there means the same bytes came before.
    if (nodes_[static_cast<std::size_t>(node)].token != 0) return false;
    nodes_[static_cast<std::size_t>(node)].token = id;
    return true;
}

// Binary search by byte alone; the 0 in the search pair is ignored by the comparison. Returns -1
// where the trie has no such edge.
int Tokenizer::Child(int node, std::uint8_t byte) const {
    const auto& next = nodes_[static_cast<std::size_t>(node)].next;
    const auto found = std::lower_bound(next.begin(), next.end(), std::make_pair(byte, 0),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    return found != next.end() && found->first == byte ? found->second : -1;
}

// With tokens a, ab and abcd, the input "abce" walks to abc, fails at e, and falls back to ab, the
// last node that carried a token; the next match starts at c. Each turn moves at least one byte
// on, so the loop ends.
std::vector<int> Tokenizer::Encode(std::string_view bytes) const {
    std::vector<int> ids;
    std::size_t at = 0;
    while (at < bytes.size()) {
        int node = 0;
        int bestToken = 0;
        std::size_t bestLength = 0;
        for (std::size_t i = at; i < bytes.size(); ++i) {
            node = Child(node, static_cast<std::uint8_t>(bytes[i]));
            if (node < 0) break;
            const int token = nodes_[static_cast<std::size_t>(node)].token;
            if (token != 0) {
                bestToken = token;
                bestLength = i - at + 1;
            }
        }
        if (bestLength == 0) {
            // A byte no token starts with: only possible with a vocabulary that lacks the
            // single bytes. It is skipped rather than mapped to the end-of-text token.
            ++at;
            continue;
        }
        ids.push_back(bestToken);
        at += bestLength;
    }
    return ids;
}

// Returns a reference, hence the static empty string for ids without bytes. Negative ids are
// sorted out before the cast to an unsigned type would make them huge.
const std::string& Tokenizer::TokenBytes(int id) const {
    static const std::string empty;
    if (id <= 0 || static_cast<std::size_t>(id) >= bytes_.size()) return empty;
    return bytes_[static_cast<std::size_t>(id)];
}

std::string Tokenizer::Decode(const std::vector<int>& ids) const {
    std::string out;
    for (int id : ids) {
        if (id == 0) break;
        out += TokenBytes(id);
    }
    return out;
}

// For a text ending in e3 81, the lead byte e3 is found at back = 2 and needs 3 bytes, so the
// prefix stops before it; once 82 follows, the whole size is returned.
std::size_t CompleteUtf8Prefix(std::string_view bytes) {
    // Look back at most three bytes for the lead byte of the last sequence.
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<std::uint8_t>(bytes[size - back]);
        if ((byte & 0xc0) == 0x80) continue;  // continuation byte: keep looking
        // Stays 1 for ASCII and for bytes such as ff that start no sequence, so those are never
        // held back.
        std::size_t need = 1;
        if ((byte & 0xe0) == 0xc0) {
            need = 2;
        } else if ((byte & 0xf0) == 0xe0) {
            need = 3;
        } else if ((byte & 0xf8) == 0xf0) {
            need = 4;
        }
        return need > back ? size - back : size;
    }
    return size;  // only continuation bytes at the end: nothing can complete them
}

// At most three bytes stay in pending_ after a call, since a sequence has no more than four. Once
// token 0 has come, further tokens are ignored and give an empty string.
std::string TokenDecoder::Push(int id) {
    if (ended_) return {};
    if (id == 0) {
        ended_ = true;
        return Flush();
    }
    pending_ += tokenizer_.TokenBytes(id);
    const std::size_t ready = CompleteUtf8Prefix(pending_);
    std::string out = pending_.substr(0, ready);
    pending_.erase(0, ready);
    return out;
}

// The swap empties pending_, so a second call returns nothing. It does not mark the text as ended.
std::string TokenDecoder::Flush() {
    std::string out;
    out.swap(pending_);
    return out;
}

}  // namespace engine
