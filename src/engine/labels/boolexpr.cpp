#include "engine/labels/boolexpr.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "core/strings.h"

namespace jprov::engine::labels {
namespace {

// Parentheses and "!" recurse; the cap keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 200;

enum class Tok { End, And, Or, Not, LParen, RParen, Number, String, Ident };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier name or decoded string literal
  double number = 0;
  size_t pos = 0;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || core::IsDigit(c); }

// Parses and evaluates in one pass. An operand that short-circuiting skips is parsed with
// eval=false, so its syntax is still checked but nothing in it is evaluated.
class Evaluator {
 public:
  explicit Evaluator(std::string_view text) : s_(text) {}

  core::Result<ExprValue> run() {
    if (auto e = advance(); !e.ok()) return e;
    ExprValue v;
    if (auto e = parseExpr(true, 0, &v); !e.ok()) return e;
    if (tok_.kind != Tok::End) return unexpected();
    return v;
  }

 private:
  core::Error parseExpr(bool eval, int depth, ExprValue* out) {
    ExprValue left;
    if (auto e = parseUnary(eval, depth, &left); !e.ok()) return e;
    while (tok_.kind == Tok::And || tok_.kind == Tok::Or) {
      bool isAnd = tok_.kind == Tok::And;
      if (auto e = advance(); !e.ok()) return e;
      ExprValue right;
      if (!eval) {
        if (auto e = parseUnary(false, depth, &right); !e.ok()) return e;
        continue;
      }
      auto lb = toBool(left);
      if (!lb.ok()) return lb.error();
      bool decided = isAnd ? !*lb : *lb;
      if (decided) {
        if (auto e = parseUnary(false, depth, &right); !e.ok()) return e;
        left = *lb;
        continue;
      }
      if (auto e = parseUnary(true, depth, &right); !e.ok()) return e;
      auto rb = toBool(right);
      if (!rb.ok()) return rb.error();
      left = *rb;
    }
    *out = std::move(left);
    return core::Error();
  }

  core::Error parseUnary(bool eval, int depth, ExprValue* out) {
    if (depth >= kMaxDepth) return core::Error::New("expression nested too deeply");
    switch (tok_.kind) {
      case Tok::Not: {
        if (auto e = advance(); !e.ok()) return e;
        ExprValue v;
        if (auto e = parseUnary(eval, depth + 1, &v); !e.ok()) return e;
        if (!eval) return core::Error();
        auto b = toBool(v);
        if (!b.ok()) return b.error();
        *out = !*b;
        return core::Error();
      }
      case Tok::LParen: {
        if (auto e = advance(); !e.ok()) return e;
        if (auto e = parseExpr(eval, depth + 1, out); !e.ok()) return e;
        if (tok_.kind != Tok::RParen) return unexpected();
        return advance();
      }
      case Tok::Number:
        *out = tok_.number;
        return advance();
      case Tok::String:
        *out = tok_.text;
        return advance();
      case Tok::Ident: {
        if (tok_.text == "true" || tok_.text == "false") {
          *out = tok_.text == "true";
        } else if (eval) {
          return core::Error::New("unknown variable " + tok_.text);
        }
        return advance();
      }
      default:
        return unexpected();
    }
  }

  static core::Result<bool> toBool(const ExprValue& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto s = std::get_if<std::string>(&v)) {
      if (*s == "true") return true;
      if (*s == "false") return false;
    }
    return core::Error::New("unexpected " + std::string(TypeName(v)) + " expected bool");
  }

  core::Error unexpected() const {
    if (tok_.kind == Tok::End) return core::Error::New("unexpected end of expression");
    return core::Error::New("unexpected token at position " + std::to_string(tok_.pos + 1));
  }

  core::Error advance() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    tok_ = Token{};
    tok_.pos = i_;
    if (i_ >= s_.size()) return core::Error();
    char c = s_[i_];
    auto two = [&](char a, char b) { return c == a && i_ + 1 < s_.size() && s_[i_ + 1] == b; };
    if (two('&', '&')) {
      tok_.kind = Tok::And;
      i_ += 2;
    } else if (two('|', '|')) {
      tok_.kind = Tok::Or;
      i_ += 2;
    } else if (c == '!') {
      tok_.kind = Tok::Not;
      ++i_;
    } else if (c == '(') {
      tok_.kind = Tok::LParen;
      ++i_;
    } else if (c == ')') {
      tok_.kind = Tok::RParen;
      ++i_;
    } else if (core::IsDigit(c)) {
      size_t start = i_;
      while (i_ < s_.size() && core::IsDigit(s_[i_])) ++i_;
      if (i_ + 1 < s_.size() && s_[i_] == '.' && core::IsDigit(s_[i_ + 1])) {
        ++i_;
        while (i_ < s_.size() && core::IsDigit(s_[i_])) ++i_;
      }
      tok_.kind = Tok::Number;
      auto r = std::from_chars(s_.data() + start, s_.data() + i_, tok_.number);
      if (r.ec != std::errc())
        return core::Error::New("invalid number at position " + std::to_string(start + 1));
    } else if (c == '"') {
      return scanString();
    } else if (isIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && isIdentChar(s_[i_])) ++i_;
      tok_.kind = Tok::Ident;
      tok_.text = std::string(s_.substr(start, i_ - start));
    } else {
      return core::Error::New("unexpected character at position " + std::to_string(i_ + 1));
    }
    return core::Error();
  }

  core::Error scanString() {
    size_t start = i_++;
    std::string text;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') {
        tok_.kind = Tok::String;
        tok_.text = std::move(text);
        return core::Error();
      }
      if (c == '\\') {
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
  return Evaluator(text).run();
}

}  // namespace jprov::engine::labels
