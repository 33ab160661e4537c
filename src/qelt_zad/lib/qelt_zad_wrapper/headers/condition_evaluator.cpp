#include "headers/condition_evaluator.hpp"
#include "runtime/python.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::headers {
namespace {

// Thrown for anything the condition evaluator does not accept; the caller
// turns it into "true".
struct Failure {};

bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\f';
}
bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_hex_digit(char32_t c) {
    return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_ascii_word(char32_t c) {
    return is_ascii_letter(c) || is_digit(c) || c == U'_';
}

std::string ascii(std::u32string_view text) {
    return std::string(text.begin(), text.end());
}

py::object long_from(std::u32string_view digits, int base) {
    std::string narrow = ascii(digits);
    PyObject* value = PyLong_FromString(narrow.c_str(), nullptr, base);
    if (!value) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

Py_ssize_t bit_length(py::handle value) {
    if (!PyLong_Check(value.ptr())) {
        return 0;
    }
    auto bits =
        py::reinterpret_steal<py::object>(PyObject_CallMethod(value.ptr(), "bit_length", nullptr));
    if (!bits) {
        throw py::error_already_set();
    }
    Py_ssize_t count = PyLong_AsSsize_t(bits.ptr());
    if (count < 0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return count;
}

// ---------------------------------------------------------------------------
// Conditions

enum class Tok {
    number,
    kw_and,
    kw_or,
    kw_not,
    plus,
    minus,
    star,
    slash,
    percent,
    shl,
    shr,
    amp,
    pipe,
    caret,
    tilde,
    lt,
    gt,
    le,
    ge,
    eq,
    ne,
    lparen,
    rparen,
    end,
};

struct Token {
    Tok kind;
    py::object value; // for numbers
};

std::vector<Token> tokenize_condition(std::u32string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char32_t c = text[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (is_digit(c)) {
            size_t start = i;
            py::object value;
            if (c == U'0' && i + 1 < n && (text[i + 1] == U'x' || text[i + 1] == U'X')) {
                i += 2;
                size_t digits = i;
                while (i < n && is_hex_digit(text[i])) {
                    ++i;
                }
                if (i == digits) {
                    throw Failure{};
                }
                value = long_from(text.substr(digits, i - digits), 16);
            } else {
                while (i < n && is_digit(text[i])) {
                    ++i;
                }
                std::u32string_view digits = text.substr(start, i - start);
                if (digits.size() > 1 && digits[0] == U'0' &&
                    digits.find_first_not_of(U'0') != std::u32string_view::npos) {
                    throw Failure{}; // no C octal
                }
                // Far beyond the bit bound; keeps the text conversion cheap.
                if (digits.size() > 20000) {
                    throw Failure{};
                }
                value = long_from(digits, 10);
            }
            if (i < n && (is_ascii_word(text[i]) || text[i] == U'.' || text[i] > 0x7f)) {
                throw Failure{}; // suffixes, fractions, other prefixes
            }
            if (bit_length(value) > condition_bits_max) {
                throw Failure{};
            }
            tokens.push_back({Tok::number, std::move(value)});
            continue;
        }
        if (is_ascii_letter(c) || c == U'_') {
            size_t start = i;
            while (i < n && is_ascii_word(text[i])) {
                ++i;
            }
            if (i < n && text[i] > 0x7f) {
                throw Failure{};
            }
            std::u32string_view word = text.substr(start, i - start);
            if (word == U"and") {
                tokens.push_back({Tok::kw_and, {}});
            } else if (word == U"or") {
                tokens.push_back({Tok::kw_or, {}});
            } else if (word == U"not") {
                tokens.push_back({Tok::kw_not, {}});
            } else {
                throw Failure{};
            }
            continue;
        }
        char32_t next = i + 1 < n ? text[i + 1] : 0;
        auto two = [&](Tok kind) {
            tokens.push_back({kind, {}});
            i += 2;
        };
        auto one = [&](Tok kind) {
            tokens.push_back({kind, {}});
            i += 1;
        };
        switch (c) {
        case U'<':
            if (next == U'<') {
                two(Tok::shl);
            } else if (next == U'=') {
                two(Tok::le);
            } else {
                one(Tok::lt);
            }
            break;
        case U'>':
            if (next == U'>') {
                two(Tok::shr);
            } else if (next == U'=') {
                two(Tok::ge);
            } else {
                one(Tok::gt);
            }
            break;
        case U'=':
            if (next != U'=') {
                throw Failure{};
            }
            two(Tok::eq);
            break;
        case U'!':
            if (next != U'=') {
                throw Failure{};
            }
            two(Tok::ne);
            break;
        case U'+':
            one(Tok::plus);
            break;
        case U'-':
            one(Tok::minus);
            break;
        case U'*':
            one(Tok::star);
            break;
        case U'/':
            one(Tok::slash);
            break;
        case U'%':
            one(Tok::percent);
            break;
        case U'&':
            one(Tok::amp);
            break;
        case U'|':
            one(Tok::pipe);
            break;
        case U'^':
            one(Tok::caret);
            break;
        case U'~':
            one(Tok::tilde);
            break;
        case U'(':
            one(Tok::lparen);
            break;
        case U')':
            one(Tok::rparen);
            break;
        default:
            throw Failure{};
        }
    }
    tokens.push_back({Tok::end, {}});
    return tokens;
}

struct Node {
    enum class Kind { number, logic_or, logic_and, logic_not, compare, binary, unary } kind;
    py::object value; // number
    std::vector<std::unique_ptr<Node>> operands;
    std::vector<Tok> ops; // one between each two operands; unary: its operator
};

using NodePtr = std::unique_ptr<Node>;

NodePtr make_node(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    return node;
}

// Recursive descent over the grammar, loosest binding first.
class ConditionParser {
  public:
    explicit ConditionParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parse() {
        NodePtr root = or_expr();
        if (peek() != Tok::end) {
            throw Failure{};
        }
        return root;
    }

  private:
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;

    struct Nest {
        explicit Nest(int& depth) : depth_(depth) {
            if (++depth_ > condition_depth_max) {
                throw Failure{};
            }
        }
        ~Nest() { --depth_; }
        int& depth_;
    };

    Tok peek() const { return tokens_[pos_].kind; }
    Token& take() { return tokens_[pos_++]; }

    NodePtr chain(Node::Kind kind, Tok op, NodePtr (ConditionParser::*next)()) {
        NodePtr first = (this->*next)();
        if (peek() != op) {
            return first;
        }
        NodePtr node = make_node(kind);
        node->operands.push_back(std::move(first));
        while (peek() == op) {
            ++pos_;
            node->operands.push_back((this->*next)());
        }
        return node;
    }

    NodePtr or_expr() {
        return chain(Node::Kind::logic_or, Tok::kw_or, &ConditionParser::and_expr);
    }
    NodePtr and_expr() {
        return chain(Node::Kind::logic_and, Tok::kw_and, &ConditionParser::not_expr);
    }

    NodePtr not_expr() {
        if (peek() == Tok::kw_not) {
            Nest nest(depth_);
            ++pos_;
            NodePtr node = make_node(Node::Kind::logic_not);
            node->operands.push_back(not_expr());
            return node;
        }
        return comparison();
    }

    static bool is_comparison(Tok t) {
        return t == Tok::lt || t == Tok::gt || t == Tok::le || t == Tok::ge || t == Tok::eq ||
               t == Tok::ne;
    }

    NodePtr comparison() {
        NodePtr first = bit_or();
        if (!is_comparison(peek())) {
            return first;
        }
        NodePtr node = make_node(Node::Kind::compare);
        node->operands.push_back(std::move(first));
        while (is_comparison(peek())) {
            node->ops.push_back(take().kind);
            node->operands.push_back(bit_or());
        }
        return node;
    }

    // Operands joined by operators of one level, kept flat and applied left
    // to right, so a long sum costs no recursion depth.
    template <typename Accept>
    NodePtr left_assoc(Accept accept, NodePtr (ConditionParser::*next)()) {
        NodePtr first = (this->*next)();
        if (!accept(peek())) {
            return first;
        }
        NodePtr node = make_node(Node::Kind::binary);
        node->operands.push_back(std::move(first));
        while (accept(peek())) {
            node->ops.push_back(take().kind);
            node->operands.push_back((this->*next)());
        }
        return node;
    }

    NodePtr bit_or() {
        return left_assoc([](Tok t) { return t == Tok::pipe; }, &ConditionParser::bit_xor);
    }
    NodePtr bit_xor() {
        return left_assoc([](Tok t) { return t == Tok::caret; }, &ConditionParser::bit_and);
    }
    NodePtr bit_and() {
        return left_assoc([](Tok t) { return t == Tok::amp; }, &ConditionParser::shift);
    }
    NodePtr shift() {
        return left_assoc([](Tok t) { return t == Tok::shl || t == Tok::shr; },
                          &ConditionParser::sum);
    }
    NodePtr sum() {
        return left_assoc([](Tok t) { return t == Tok::plus || t == Tok::minus; },
                          &ConditionParser::product);
    }
    NodePtr product() {
        return left_assoc(
            [](Tok t) { return t == Tok::star || t == Tok::slash || t == Tok::percent; },
            &ConditionParser::unary);
    }

    NodePtr unary() {
        Tok t = peek();
        if (t == Tok::plus || t == Tok::minus || t == Tok::tilde) {
            Nest nest(depth_);
            ++pos_;
            NodePtr node = make_node(Node::Kind::unary);
            node->ops.push_back(t);
            node->operands.push_back(unary());
            return node;
        }
        return primary();
    }

    NodePtr primary() {
        if (peek() == Tok::number) {
            NodePtr node = make_node(Node::Kind::number);
            node->value = take().value;
            return node;
        }
        if (peek() == Tok::lparen) {
            Nest nest(depth_);
            ++pos_;
            NodePtr inner = or_expr();
            if (peek() != Tok::rparen) {
                throw Failure{};
            }
            ++pos_;
            return inner;
        }
        throw Failure{};
    }
};

// Python's number operations give exactly the semantics wanted (unbounded
// integers, correctly rounded true division, floored remainder, exact mixed
// comparisons); any error they raise is an evaluation failure.
py::object checked(PyObject* result) {
    if (!result) {
        PyErr_Clear();
        throw Failure{};
    }
    return py::reinterpret_steal<py::object>(result);
}

bool is_zero(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        throw Failure{};
    }
    return truth == 0;
}

void require_integer(py::handle value) {
    if (!PyLong_Check(value.ptr())) {
        throw Failure{};
    }
}

py::object bounded(py::object value) {
    if (bit_length(value) > condition_bits_max) {
        throw Failure{};
    }
    return value;
}

py::object evaluate(const Node& node);

py::object evaluate_binary(Tok op, py::handle a, py::handle b) {
    switch (op) {
    case Tok::plus:
        return bounded(checked(PyNumber_Add(a.ptr(), b.ptr())));
    case Tok::minus:
        return bounded(checked(PyNumber_Subtract(a.ptr(), b.ptr())));
    case Tok::star:
        if (bit_length(a) + bit_length(b) > condition_bits_max + 1) {
            throw Failure{};
        }
        return bounded(checked(PyNumber_Multiply(a.ptr(), b.ptr())));
    case Tok::slash:
        return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    case Tok::percent:
        return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
    case Tok::shl: {
        require_integer(a);
        require_integer(b);
        if (PyObject_RichCompareBool(b.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
            throw Failure{};
        }
        if (!is_zero(a)) {
            // Check the size before the shift is computed.
            int overflow = 0;
            long long count = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow);
            if (overflow || count > condition_bits_max ||
                bit_length(a) + count > condition_bits_max) {
                throw Failure{};
            }
        }
        return bounded(checked(PyNumber_Lshift(a.ptr(), b.ptr())));
    }
    case Tok::shr:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Rshift(a.ptr(), b.ptr()));
    case Tok::amp:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_And(a.ptr(), b.ptr()));
    case Tok::pipe:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Or(a.ptr(), b.ptr()));
    case Tok::caret:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Xor(a.ptr(), b.ptr()));
    default:
        throw Failure{};
    }
}

int compare_op(Tok op) {
    switch (op) {
    case Tok::lt:
        return Py_LT;
    case Tok::gt:
        return Py_GT;
    case Tok::le:
        return Py_LE;
    case Tok::ge:
        return Py_GE;
    case Tok::eq:
        return Py_EQ;
    default:
        return Py_NE;
    }
}

py::object evaluate(const Node& node) {
    switch (node.kind) {
    case Node::Kind::number:
        return node.value;
    case Node::Kind::logic_or: {
        py::object value;
        for (const auto& operand : node.operands) {
            value = evaluate(*operand);
            if (!is_zero(value)) {
                return value;
            }
        }
        return value;
    }
    case Node::Kind::logic_and: {
        py::object value;
        for (const auto& operand : node.operands) {
            value = evaluate(*operand);
            if (is_zero(value)) {
                return value;
            }
        }
        return value;
    }
    case Node::Kind::logic_not:
        return py::int_(is_zero(evaluate(*node.operands[0])) ? 1 : 0);
    case Node::Kind::compare: {
        py::object left = evaluate(*node.operands[0]);
        for (size_t i = 0; i < node.ops.size(); ++i) {
            py::object right = evaluate(*node.operands[i + 1]);
            int holds = PyObject_RichCompareBool(left.ptr(), right.ptr(), compare_op(node.ops[i]));
            if (holds < 0) {
                PyErr_Clear();
                throw Failure{};
            }
            if (!holds) {
                return py::int_(0);
            }
            left = std::move(right);
        }
        return py::int_(1);
    }
    case Node::Kind::binary: {
        py::object value = evaluate(*node.operands[0]);
        for (size_t i = 0; i < node.ops.size(); ++i) {
            value = evaluate_binary(node.ops[i], value, evaluate(*node.operands[i + 1]));
        }
        return value;
    }
    case Node::Kind::unary: {
        py::object operand = evaluate(*node.operands[0]);
        switch (node.ops[0]) {
        case Tok::plus:
            return checked(PyNumber_Positive(operand.ptr()));
        case Tok::minus:
            return checked(PyNumber_Negative(operand.ptr()));
        default:
            require_integer(operand);
            return bounded(checked(PyNumber_Invert(operand.ptr())));
        }
    }
    }
    throw Failure{};
}

// ---------------------------------------------------------------------------
// Macro values

[[noreturn]] void value_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void syntax_error(std::u32string_view text) {
    value_error(PyExc_SyntaxError, "invalid macro value: " + ascii(text));
}

struct ValueOperand {
    enum class Kind { number, string, name } kind;
    py::object value; // number or string contents
    std::string name; // for names
};

struct ValueTerm {
    int negations = 0;
    ValueOperand operand;
};

// expression: product ('-' product)*; product: term ('*' term)*
struct ValueExpr {
    std::vector<std::vector<ValueTerm>> products;
};

class ValueParser {
  public:
    explicit ValueParser(std::u32string_view text) : text_(text) {}

    ValueExpr parse() {
        ValueExpr expr;
        expr.products.push_back(product());
        skip_blanks();
        while (at(U'-')) {
            ++pos_;
            expr.products.push_back(product());
            skip_blanks();
        }
        if (pos_ != text_.size()) {
            syntax_error(text_);
        }
        return expr;
    }

  private:
    std::u32string_view text_;
    size_t pos_ = 0;

    bool at(char32_t c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) {
            ++pos_;
        }
    }

    std::vector<ValueTerm> product() {
        std::vector<ValueTerm> terms;
        terms.push_back(term());
        skip_blanks();
        while (at(U'*')) {
            ++pos_;
            terms.push_back(term());
            skip_blanks();
        }
        return terms;
    }

    ValueTerm term() {
        ValueTerm t;
        skip_blanks();
        while (at(U'-')) {
            ++t.negations;
            ++pos_;
            skip_blanks();
        }
        t.operand = operand();
        return t;
    }

    ValueOperand operand() {
        if (pos_ >= text_.size()) {
            syntax_error(text_);
        }
        char32_t c = text_[pos_];
        if (c == U'"') {
            std::u32string contents;
            while (at(U'"')) {
                size_t close = text_.find(U'"', pos_ + 1);
                if (close == std::u32string_view::npos) {
                    syntax_error(text_);
                }
                contents += text_.substr(pos_ + 1, close - pos_ - 1);
                pos_ = close + 1;
                skip_blanks();
            }
            auto value = py::reinterpret_steal<py::object>(PyUnicode_FromKindAndData(
                PyUnicode_4BYTE_KIND, contents.data(), static_cast<Py_ssize_t>(contents.size())));
            if (!value) {
                throw py::error_already_set();
            }
            return {ValueOperand::Kind::string, value, {}};
        }
        if (is_digit(c) || (c == U'.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
            return number();
        }
        if (is_ascii_letter(c) || c == U'_') {
            size_t start = pos_;
            while (pos_ < text_.size() && is_ascii_word(text_[pos_])) {
                ++pos_;
            }
            return {ValueOperand::Kind::name, {}, ascii(text_.substr(start, pos_ - start))};
        }
        syntax_error(text_);
    }

    size_t digits_from(size_t i, bool (*accept)(char32_t)) const {
        while (i < text_.size() && accept(text_[i])) {
            ++i;
        }
        return i;
    }

    ValueOperand number() {
        size_t start = pos_;
        char32_t prefix = pos_ + 1 < text_.size() ? text_[pos_ + 1] : 0;
        py::object value;
        if (text_[pos_] == U'0' && (prefix == U'x' || prefix == U'X' || prefix == U'o' ||
                                    prefix == U'O' || prefix == U'b' || prefix == U'B')) {
            int base = (prefix == U'x' || prefix == U'X')   ? 16
                       : (prefix == U'o' || prefix == U'O') ? 8
                                                            : 2;
            bool (*accept)(char32_t) = base == 16 ? is_hex_digit
                                       : base == 8
                                           ? +[](char32_t c) { return c >= U'0' && c <= U'7'; }
                                           : +[](char32_t c) { return c == U'0' || c == U'1'; };
            size_t end = digits_from(pos_ + 2, accept);
            if (end == pos_ + 2) {
                syntax_error(text_);
            }
            value = long_from(text_.substr(pos_ + 2, end - pos_ - 2), base);
            pos_ = end;
        } else {
            size_t int_end = digits_from(pos_, is_digit);
            size_t end = int_end;
            bool real = false;
            if (end < text_.size() && text_[end] == U'.') {
                real = true;
                end = digits_from(end + 1, is_digit);
            }
            if (end < text_.size() && (text_[end] == U'e' || text_[end] == U'E')) {
                size_t exponent = end + 1;
                if (exponent < text_.size() && text_[exponent] == U'-') {
                    ++exponent;
                }
                size_t exponent_end = digits_from(exponent, is_digit);
                if (exponent_end == exponent) {
                    syntax_error(text_);
                }
                real = true;
                end = exponent_end;
            }
            std::u32string_view literal = text_.substr(start, end - start);
            if (real) {
                py::str literal_text(ascii(literal));
                value = py::reinterpret_steal<py::object>(PyFloat_FromString(literal_text.ptr()));
                if (!value) {
                    throw py::error_already_set();
                }
            } else {
                if (literal.size() > 1 && literal[0] == U'0' &&
                    literal.find_first_not_of(U'0') != std::u32string_view::npos) {
                    syntax_error(text_); // a C octal literal
                }
                if (literal.size() > 2500) {
                    value_error(PyExc_OverflowError, "macro value too large");
                }
                value = long_from(literal, 10);
            }
            pos_ = end;
        }
        if (pos_ < text_.size() &&
            (is_ascii_word(text_[pos_]) || text_[pos_] == U'.' || text_[pos_] == U'"')) {
            syntax_error(text_); // a C suffix, or a literal run into another
        }
        if (bit_length(value) > macro_value_bits_max) {
            value_error(PyExc_OverflowError, "macro value too large");
        }
        return {ValueOperand::Kind::number, value, {}};
    }
};

py::object value_of(const ValueOperand& operand) {
    if (operand.kind == ValueOperand::Kind::name) {
        value_error(PyExc_NameError, "name '" + operand.name + "' is not defined");
    }
    return operand.value;
}

void require_number(py::handle value, const char* op) {
    if (PyUnicode_Check(value.ptr())) {
        value_error(PyExc_TypeError,
                    std::string("bad operand type for '") + op + "' in a macro value: 'str'");
    }
}

py::object value_checked(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    auto value = py::reinterpret_steal<py::object>(result);
    if (bit_length(value) > macro_value_bits_max) {
        value_error(PyExc_OverflowError, "macro value too large");
    }
    return value;
}

py::object evaluate_term(const ValueTerm& term) {
    py::object value = value_of(term.operand);
    for (int i = 0; i < term.negations; ++i) {
        require_number(value, "-");
        value = value_checked(PyNumber_Negative(value.ptr()));
    }
    return value;
}

py::object evaluate_product(const std::vector<ValueTerm>& terms) {
    py::object value = evaluate_term(terms[0]);
    for (size_t i = 1; i < terms.size(); ++i) {
        py::object factor = evaluate_term(terms[i]);
        require_number(value, "*");
        require_number(factor, "*");
        if (bit_length(value) + bit_length(factor) > macro_value_bits_max + 1) {
            value_error(PyExc_OverflowError, "macro value too large");
        }
        value = value_checked(PyNumber_Multiply(value.ptr(), factor.ptr()));
    }
    return value;
}

} // namespace

std::u32string to_u32(py::handle text) {
    Py_UCS4* buffer = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buffer) {
        throw py::error_already_set();
    }
    std::u32string result(reinterpret_cast<char32_t*>(buffer),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buffer);
    return result;
}

bool evaluate_condition(std::u32string_view text, bool& ok) {
    try {
        ConditionParser parser(tokenize_condition(text));
        NodePtr root = parser.parse();
        bool truth = !is_zero(evaluate(*root));
        ok = true;
        return truth;
    } catch (Failure&) {
        ok = false;
        return false;
    } catch (py::error_already_set&) {
        // Only reached through a Python error in literal conversion.
        ok = false;
        return false;
    }
}

py::str evaluate_macro_value(std::u32string_view text) {
    ValueExpr expr = ValueParser(text).parse();
    py::object value = evaluate_product(expr.products[0]);
    for (size_t i = 1; i < expr.products.size(); ++i) {
        py::object subtrahend = evaluate_product(expr.products[i]);
        require_number(value, "-");
        require_number(subtrahend, "-");
        value = value_checked(PyNumber_Subtract(value.ptr(), subtrahend.ptr()));
    }
    if (PyUnicode_Check(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    // int in decimal; float as its shortest round-trip repr (inf, 1e-05, 1.5).
    return py::str(value);
}

} // namespace qz::headers
