/*
 * Evaluates a boolean expression while parsing it, without building a tree. Advance keeps one
 * token of lookahead in tok_; ParseExpr loops over the operators and ParseUnary reads an operand,
 * calling back into ParseExpr for parentheses. On success each of these two has consumed its own
 * tokens and left tok_ on the one that follows, which is why Run must load the first token before
 * it starts. The first error ends the run and is returned unchanged through the callers.
 */
#include "engine/labels/boolexpr.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "core/strings.h"

namespace jprov::engine::labels {
namespace {

// Parentheses and "!" recurse; the cap keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 200;

enum class Tok { kEnd, kAnd, kOr, kNot, kLParen, kRParen, kNumber, kString, kIdent };

// The lookahead token. pos is a zero-based offset, and messages add one to it.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier name or decoded string literal
  double number = 0;
  size_t pos = 0;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || core::IsDigit(c); }

// Parses and evaluates in one pass. An operand that short-circuiting skips is parsed with
// eval=false, so its syntax is still checked but nothing in it is evaluated.
class Evaluator {
 public:
  // Only a view is kept, so the text must outlive the evaluator.
  explicit Evaluator(std::string_view text) : s_(text) {}

  core::Result<ExprValue> Run() {
    if (auto e = Advance(); !e.Ok()) return e;
    ExprValue v;
    if (auto e = ParseExpr(true, 0, &v); !e.Ok()) return e;
    // A complete expression must use up the input: "true false" stops here with "unexpected token
    // at position 6". Without an operator the value may still be a number or a string.
    if (tok_.kind != Tok::kEnd) return Unexpected();
    return v;
  }

 private:
  // Both operators share one loop, so grouping is strictly from the left. "true || false && false"
  // first becomes true, then true && false, giving false, where C precedence would give true.
  core::Error ParseExpr(bool eval, int depth, ExprValue* out) {
    ExprValue left;
    if (auto e = ParseUnary(eval, depth, &left); !e.Ok()) return e;
    while (tok_.kind == Tok::kAnd || tok_.kind == Tok::kOr) {
      bool is_and = tok_.kind == Tok::kAnd;
      if (auto e = Advance(); !e.Ok()) return e;
      ExprValue right;
      // In a skipped part left holds no real value, so it is not checked for being boolean; only
      // the syntax counts.
      if (!eval) {
        if (auto e = ParseUnary(false, depth, &right); !e.Ok()) return e;
        continue;
      }
      auto lb = ToBool(left);
      if (!lb.Ok()) return lb.Error();
      // A false left side settles "&&" and a true one settles "||". The right operand is still
      // parsed, to move past its tokens and catch syntax errors.
      bool decided = is_and ? !*lb : *lb;
      if (decided) {
        if (auto e = ParseUnary(false, depth, &right); !e.Ok()) return e;
        left = *lb;
        continue;
      }
      if (auto e = ParseUnary(true, depth, &right); !e.Ok()) return e;
      auto rb = ToBool(right);
      if (!rb.Ok()) return rb.Error();
      // When left did not decide, it was true for "&&" or false for "||", so the result is simply
      // the right operand.
      left = *rb;
    }
    *out = std::move(left);
    return core::Error();
  }

  core::Error ParseUnary(bool eval, int depth, ExprValue* out) {
    // Only "!" and "(" add to depth; a long chain of operators does not. 199 "!" in front of true
    // still pass, and one more fails.
    if (depth >= kMaxDepth) return core::Error::New("expression nested too deeply");
    switch (tok_.kind) {
      case Tok::kNot: {
        if (auto e = Advance(); !e.Ok()) return e;
        ExprValue v;
        if (auto e = ParseUnary(eval, depth + 1, &v); !e.Ok()) return e;
        if (!eval) return core::Error();
        auto b = ToBool(v);
        if (!b.Ok()) return b.Error();
        *out = !*b;
        return core::Error();
      }
      case Tok::kLParen: {
        if (auto e = Advance(); !e.Ok()) return e;
        // The inner value is handed on as it is, so a string in parentheses remains a string.
        if (auto e = ParseExpr(eval, depth + 1, out); !e.Ok()) return e;
        if (tok_.kind != Tok::kRParen) return Unexpected();
        return Advance();
      }
      case Tok::kNumber:
        *out = tok_.number;
        return Advance();
      case Tok::kString:
        *out = tok_.text;
        return Advance();
      case Tok::kIdent: {
        // true and false arrive as ordinary identifiers. Any other name fails only when evaluated:
        // "false && x" is false, while "true && x" is an error.
        if (tok_.text == "true" || tok_.text == "false") {
          *out = tok_.text == "true";
        } else if (eval) {
          return core::Error::New("unknown variable " + tok_.text);
        }
        return Advance();
      }
      default:
        return Unexpected();
    }
  }

  // The strings "true" and "false" count as booleans, matched exactly. Numbers do not: "1 && true"
  // reports "unexpected double expected bool".
  static core::Result<bool> ToBool(const ExprValue& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto s = std::get_if<std::string>(&v)) {
      if (*s == "true") return true;
      if (*s == "false") return false;
    }
    return core::Error::New("unexpected " + std::string(TypeName(v)) + " expected bool");
  }

  core::Error Unexpected() const {
    if (tok_.kind == Tok::kEnd) return core::Error::New("unexpected end of expression");
    return core::Error::New("unexpected token at position " + std::to_string(tok_.pos + 1));
  }

  // Replaces tok_ with the next token. At the end of the text it leaves kEnd, with pos equal to
  // the length, and may be called again.
  core::Error Advance() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    tok_ = Token{};
    tok_.pos = i_;
    if (i_ >= s_.size()) return core::Error();
    char c = s_[i_];
    // Looks at the second character only if there is one. A single "&" or "|" matches no branch
    // and ends as an unexpected character.
    auto two = [&](char a, char b) { return c == a && i_ + 1 < s_.size() && s_[i_ + 1] == b; };
    if (two('&', '&')) {
      tok_.kind = Tok::kAnd;
      i_ += 2;
    } else if (two('|', '|')) {
      tok_.kind = Tok::kOr;
      i_ += 2;
    } else if (c == '!') {
      tok_.kind = Tok::kNot;
      ++i_;
    } else if (c == '(') {
      tok_.kind = Tok::kLParen;
      ++i_;
    } else if (c == ')') {
      tok_.kind = Tok::kRParen;
      ++i_;
    } else if (core::IsDigit(c)) {
      size_t start = i_;
      while (i_ < s_.size() && core::IsDigit(s_[i_])) ++i_;
      // The dot belongs to the number only if a digit follows. "1.5" is one token; "1." yields 1,
      // and the dot is rejected on the next call.
      if (i_ + 1 < s_.size() && s_[i_] == '.' && core::IsDigit(s_[i_ + 1])) {
        ++i_;
        while (i_ < s_.size() && core::IsDigit(s_[i_])) ++i_;
      }
      tok_.kind = Tok::kNumber;
      auto r = std::from_chars(s_.data() + start, s_.data() + i_, tok_.number);
      // The scanned text is plain digits with at most one dot, so what can fail here is a value
      // out of range for a double.
      if (r.ec != std::errc())
        return core::Error::New("invalid number at position " + std::to_string(start + 1));
    } else if (c == '"') {
      return ScanString();
    } else if (IsIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
      tok_.kind = Tok::kIdent;
      tok_.text = std::string(s_.substr(start, i_ - start));
    } else {
      return core::Error::New("unexpected character at position " + std::to_string(i_ + 1));
    }
    return core::Error();
  }

  // Decodes a literal starting at its opening quote. Raw line breaks are accepted inside it.
  core::Error ScanString() {
    size_t start = i_++;
    std::string text;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') {
        tok_.kind = Tok::kString;
        tok_.text = std::move(text);
        return core::Error();
      }
      if (c == '\\') {
        // A backslash as the very last character is reported as an unterminated string.
        if (i_ >= s_.size()) break;
        char e = s_[i_++];
        switch (e) {
          case 'n':
            text += '\n';
            break;
          case 't':
            text += '\t';
            break;
          case 'r':
            text += '\r';
            break;
          case '\\':
          case '"':
            text += e;
            break;
          default:
            // i_ is already past the escaped character, so i_ - 1 is the one-based position of the
            // backslash.
            return core::Error::New("invalid escape in string at position " +
                                    std::to_string(i_ - 1));
        }
        continue;
      }
      text += c;
    }
    return core::Error::New("unterminated string at position " + std::to_string(start + 1));
  }

  std::string_view s_;
  size_t i_ = 0;
  Token tok_;
};

}  // namespace

std::string_view TypeName(const ExprValue& v) {
  // The cases follow the order of the alternatives in ExprValue and must change along with it.
  switch (v.index()) {
    case 0:
      return "bool";
    case 1:
      return "double";
    default:
      return "string";
  }
}

core::Result<ExprValue> EvaluateBoolExpression(std::string_view text) {
  return Evaluator(text).Run();
}

}  // namespace jprov::engine::labels
