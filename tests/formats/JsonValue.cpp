// Strict JSON reader (see JsonValue.h).
#include "tests/formats/JsonValue.h"

#include <cstdlib>

namespace nx::test {

namespace {

// Recursive-descent reader over one string. document() parses a single value through value(),
// which looks at the first non-space character and hands off to object, array, string, literal or
// number. Each helper moves mPos past what it consumed. On the first problem a helper returns
// false through fail(), and every enclosing level simply returns false with no further checks.
class Parser {
public:
    // Holds a reference to s, so the string must outlive the parser; parseJson's text does, for
    // the length of the call.
    explicit Parser(const std::string& s) : mS(s) {}

    // Trailing whitespace is accepted and anything else is not. For example, "[1] x" parses [1] to
    // offset 3, skips the space to 4, and stops there with "text after the document".
    bool document(JsonValue& v) {
        if (!value(v)) return false;
        skipSpace();
        return mPos == mS.size() || fail("text after the document");
    }
    // Nothing moves mPos once fail() has been called, so the offset is where parsing stopped.
    std::string error() const { return mError + " at offset " + std::to_string(mPos); }

private:
    // Keeps only the first reason given. It always returns false, so callers can write return
    // fail(...).
    bool fail(const char* why) {
        if (mError.empty()) mError = why;
        return false;
    }
    // Only space, newline, carriage return and tab count as whitespace.
    void skipSpace() {
        while (mPos < mS.size() &&
               (mS[mPos] == ' ' || mS[mPos] == '\n' || mS[mPos] == '\r' || mS[mPos] == '\t'))
            ++mPos;
    }
    // compare clamps the length at the end of the input, so a truncated "tru" fails as an unknown
    // literal instead of reading past the string.
    bool literal(const char* word) {
        const std::string w(word);
        if (mS.compare(mPos, w.size(), w) != 0) return fail("unknown literal");
        mPos += w.size();
        return true;
    }
    bool value(JsonValue& v) {
        skipSpace();
        // Covers empty or all-whitespace input, and a value missing after ',' or ':' at the very
        // end.
        if (mPos >= mS.size()) return fail("unexpected end");
        const char c = mS[mPos];
        if (c == '{') return object(v);
        if (c == '[') return array(v);
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return string(v.text);
        }
        // kind and boolean are set before the literal is checked; if the check fails, the whole
        // parse is abandoned and this value is never returned.
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::Null;
            return literal("null");
        }
        // Whatever matched nothing above ends up here, so a stray ']' or '}' reports "expected a
        // value".
        return number(v);
    }
    // strtod reports through end how many characters formed a number, and none means no value
    // starts here. For example, "-2.5e1," consumes 6 characters, stores -25 and leaves mPos on the
    // comma.
    bool number(JsonValue& v) {
        const char* begin = mS.c_str() + mPos;
        char* end = nullptr;
        v.number = std::strtod(begin, &end);
        if (end == begin) return fail("expected a value");
        v.kind = JsonValue::Kind::Number;
        mPos += size_t(end - begin);
        return true;
    }
    // Expects mPos on the opening quote and leaves it just past the closing one. Bytes at or above
    // 0x80 are copied through unchanged, so UTF-8 text arrives as its bytes.
    bool string(std::string& out) {
        ++mPos; // opening quote
        while (mPos < mS.size()) {
            const char c = mS[mPos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last input character leaves the loop and is reported as an
            // unterminated string.
            if (mPos >= mS.size()) break;
            const char e = mS[mPos++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (mPos + 4 > mS.size()) return fail("short \\u escape");
                const unsigned code = unsigned(std::strtoul(mS.substr(mPos, 4).c_str(), nullptr, 16));
                mPos += 4;
                if (code >= 0x80) return fail("non-ASCII \\u escape (not needed here)");
                out += char(code);
                break;
            }
            default:
                return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // Entered on '['. The empty case is handled first so "[]" never asks for a value. After each
    // item exactly one ',' or ']' must follow, so "[1,]" fails inside value() with "expected a
    // value".
    bool array(JsonValue& v) {
        v.kind = JsonValue::Kind::Array;
        ++mPos;
        skipSpace();
        if (mPos < mS.size() && mS[mPos] == ']') {
            ++mPos;
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(item)) return false;
            v.items.push_back(std::move(item));
            skipSpace();
            if (mPos < mS.size() && mS[mPos] == ',') {
                ++mPos;
                continue;
            }
            if (mPos < mS.size() && mS[mPos] == ']') {
                ++mPos;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    // Same shape as array, plus a quoted key and ':' for each member. Members keep input order,
    // and each key is checked against all earlier ones with find(), so the check costs grow
    // quadratically with member count.
    bool object(JsonValue& v) {
        v.kind = JsonValue::Kind::Object;
        ++mPos;
        skipSpace();
        if (mPos < mS.size() && mS[mPos] == '}') {
            ++mPos;
            return true;
        }
        for (;;) {
            skipSpace();
            if (mPos >= mS.size() || mS[mPos] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            if (v.find(key)) return fail("duplicate key");
            skipSpace();
            if (mPos >= mS.size() || mS[mPos] != ':') return fail("expected :");
            ++mPos;
            JsonValue member;
            if (!value(member)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            skipSpace();
            if (mPos < mS.size() && mS[mPos] == ',') {
                ++mPos;
                continue;
            }
            if (mPos < mS.size() && mS[mPos] == '}') {
                ++mPos;
                return true;
            }
            return fail("expected , or }");
        }
    }

    const std::string& mS;
    size_t mPos = 0;
    std::string mError;
};

} // namespace

// Linear scan in member order. The parser fills members only for objects, so any other value it
// built yields null.
const JsonValue* JsonValue::find(const std::string& key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

// Keys in input order.
std::vector<std::string> JsonValue::keys() const {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.first);
    return out;
}

// On failure the partly built value is dropped, and error, when given, receives the reason plus
// the offset.
std::optional<JsonValue> parseJson(const std::string& text, std::string* error) {
    Parser p(text);
    JsonValue v;
    if (!p.document(v)) {
        if (error) *error = p.error();
        return std::nullopt;
    }
    return v;
}

} // namespace nx::test
