// The World tokenizer: a vocabulary of byte strings, encoded by a greedy longest match over the
// UTF-8 bytes from left to right (a trie), decoded to bytes. Token 0 is not in the vocabulary;
// it ends a text.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class Tokenizer {
public:
    // Reads a vocabulary file: one token a line, "ID LITERAL LENGTH", LITERAL a Python string
    // literal (its UTF-8 bytes) or bytes literal. Null and a one-line error on a fault.
    static std::unique_ptr<Tokenizer> Load(const QString& path, QString& error);
    // The same from the file's text; name is used in messages.
    static std::unique_ptr<Tokenizer> FromText(std::string_view text, const QString& name, QString& error);

    std::vector<int> Encode(std::string_view bytes) const;
    // The bytes of one token; empty for 0 and ids that are not in the vocabulary.
    const std::string& TokenBytes(int id) const;
    // Concatenated bytes of the tokens, up to the first 0.
    std::string Decode(const std::vector<int>& ids) const;
    // One past the largest id in the vocabulary.
    int IdLimit() const { return static_cast<int>(bytes_.size()); }

private:
    struct Node {
        std::vector<std::pair<std::uint8_t, int>> next;  // byte → node, sorted by byte
        int token = 0;                                   // 0 when no token ends here
    };
    int Child(int node, std::uint8_t byte) const;
    bool Add(int id, const std::string& bytes);

    std::vector<std::string> bytes_;  // by id
    std::vector<Node> nodes_;         // nodes_[0] is the root
};

// Turns a stream of tokens into text piece by piece. A piece that ends inside a UTF-8 sequence
// is held back until a later token completes it, so every piece handed out is whole UTF-8 as
// far as the model's bytes allow (bytes that can never be completed are passed on as they are).
class TokenDecoder {
public:
    explicit TokenDecoder(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
    // Adds a token; returns the bytes that are ready. Token 0 marks the end: what is held back
    // is returned and Ended() becomes true.
    std::string Push(int id);
    // What is still held back, given out at the end of a text.
    std::string Flush();
    bool Ended() const { return ended_; }

private:
    const Tokenizer& tokenizer_;
    std::string pending_;
    bool ended_ = false;
};

// The length of the longest prefix of bytes that does not end inside a UTF-8 sequence that
// the following bytes could still complete.
std::size_t CompleteUtf8Prefix(std::string_view bytes);

}  // namespace engine
