/*
 * Parses a small code-requirement language into a list of clauses and checks a signing identity
 * against them. tokenize turns the text into words, quoted strings, one-character punctuation and
 * a closing end token. Parser walks that vector with a single cursor. Requirement::parse drives
 * the Parser through one clause, then any number of "and" clauses, recording each as a Clause.
 * isSatisfiedBy then requires every recorded clause to hold, and errors from both stages go into
 * the same caller-supplied string.
 */
#include "codesign/requirement.h"

#include <cctype>
#include <cstddef>

namespace vw::codesign {
namespace {

struct Token {
  // kEnd is appended once, after the last real token, so the parser always has a token to peek at.
  enum class Kind { kWord, kString, kPunct, kEnd } kind;
  std::string text;
};

bool isWordChar(char c) {
  // Dots, underscores and hyphens count as word characters, so a reverse-domain identifier or
  // "subject.OU" comes through as a single word.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Splits the text into words, quoted strings and the punctuation "[", "]"
// and "="; false with a reason when a string is unterminated or a character
// is not part of the language.
bool tokenize(std::string_view text, std::vector<Token>* out, std::string* error) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        // A backslash takes the next character literally, so "a\"b" yields a"b. A backslash that
        // is the last character is kept as text, and the string is then reported as unterminated.
        if (text[i] == '\\' && i + 1 < text.size()) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) {
        *error = "unterminated string";
        return false;
      }
      out->push_back({Token::Kind::kString, std::move(value)});
    } else if (c == '[' || c == ']' || c == '=') {
      out->push_back({Token::Kind::kPunct, std::string(1, c)});
      ++i;
    } else if (isWordChar(c)) {
      std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      out->push_back({Token::Kind::kWord, std::string(text.substr(start, i - start))});
    } else {
      *error = std::string("unexpected character '") + c + "'";
      return false;
    }
  }
  out->push_back({Token::Kind::kEnd, {}});
  return true;
}

class Parser {
 public:
  // The parser writes to the caller's error string only through fail.
  Parser(std::vector<Token> tokens, std::string* error) : tokens_(std::move(tokens)), error_(error) {}

  // word and punct advance only on a match, so the caller can try alternatives one after another.
  bool word(std::string_view w) {
    if (peek().kind == Token::Kind::kWord && peek().text == w) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool punct(char p) {
    // Punct tokens are always one character long, so reading text[0] is in range.
    if (peek().kind == Token::Kind::kPunct && peek().text[0] == p) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return peek().kind == Token::Kind::kEnd; }

  // A quoted string or a bare word (identifiers may be written unquoted).
  std::optional<std::string> value() {
    const Token& t = peek();
    if (t.kind == Token::Kind::kString || t.kind == Token::Kind::kWord) {
      ++pos_;
      return t.text;
    }
    return std::nullopt;
  }

  bool fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }

  // Never runs past the end: word, punct and value advance only over word, string or punct tokens,
  // so pos_ stops on the final kEnd.
  const Token& peek() const { return tokens_[pos_]; }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string* error_;
};

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text, std::string* error) {
  std::vector<Token> tokens;
  if (!tokenize(text, &tokens, error)) return std::nullopt;
  Parser p(std::move(tokens), error);
  Requirement req;

  // Appends one Clause and returns true, or sets the error and returns false. A failed clause may
  // already have consumed tokens, which does not matter because parse then stops.
  auto clause = [&]() -> bool {
    if (p.word("anchor")) {
      if (p.word("apple") && p.word("generic")) {
        req.clauses_.push_back({Clause::Kind::kAnchorAppleGeneric, {}});
        return true;
      }
      return p.fail("unsupported anchor (only \"anchor apple generic\" is understood)");
    }
    if (p.word("identifier")) {
      // The result is ignored, so the '=' is optional: identifier "x", identifier = "x" and
      // identifier x all record x.
      p.punct('=');
      auto id = p.value();
      if (!id || id->empty()) return p.fail("identifier needs a value");
      req.clauses_.push_back({Clause::Kind::kIdentifier, *id});
      return true;
    }
    if (p.word("certificate") || p.word("cert")) {
      // The field must be spelled exactly leaf [ subject.OU ], and the '=' before the value is
      // optional.
      if (!(p.word("leaf") && p.punct('[') && p.word("subject.OU") && p.punct(']'))) {
        return p.fail("unsupported certificate clause (only leaf[subject.OU] is understood)");
      }
      p.punct('=');
      auto team = p.value();
      if (!team || team->empty()) return p.fail("certificate field needs a value");
      req.clauses_.push_back({Clause::Kind::kLeafTeam, *team});
      return true;
    }
    if (p.atEnd()) return p.fail("requirement ends where a clause was expected");
    return p.fail("unsupported clause starting at '" + p.peek().text + "'");
  };

  if (!clause()) return std::nullopt;
  // For example, "anchor apple generic and cert leaf[subject.OU] = T1" yields an anchor clause and
  // a team clause T1. Two clauses with no "and" between them fail here.
  while (!p.atEnd()) {
    if (!p.word("and")) {
      p.fail("expected \"and\" before '" + p.peek().text + "'");
      return std::nullopt;
    }
    if (!clause()) return std::nullopt;
  }
  return req;
}

// Clauses are joined by AND: the first clause the signer fails returns false. Duplicates are kept,
// so two identifier clauses with different values can never both hold.
bool Requirement::isSatisfiedBy(const SigningIdentity& signer) const {
  for (const Clause& c : clauses_) {
    switch (c.kind) {
      case Clause::Kind::kAnchorAppleGeneric:
        if (!signer.anchored) return false;
        break;
      case Clause::Kind::kIdentifier:
        if (c.value != signer.identifier) return false;
        break;
      case Clause::Kind::kLeafTeam:
        if (c.value != signer.team) return false;
        break;
    }
  }
  return true;
}

}  // namespace vw::codesign
