/*
 * Reads a custom API configuration from YAML and writes one back, both through libyaml. For
 * reading, the text becomes a flat event list, then a tree with aliases resolved, then JSON nodes
 * carrying source ranges, which go to the shared configuration reader. Nodes made from "!name"
 * tags are marked by address, so marking has to wait until the converted tree sits in its final
 * place. For writing, an emitter is driven key by key and remembers its first error, which the
 * caller gets at the end. The scalar rules of both halves belong together: what reading would turn
 * into null or a number, writing has to quote.
 */
#include "infrastructure/custom_api/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

using json::Node;

// Counts nested sequences and mappings as written in the text; scalars add no level.
constexpr std::size_t kMaxYamlDepth = 128;
// Bounds what aliases may add in relation to the document's length: 13 events allow 1300 replayed
// nodes.
constexpr std::size_t kAliasReplayFactor = 100;
// Nodes of the document with every alias replayed, as many as the JSON reader's values.
constexpr std::size_t kMaxYamlNodes = 1'000'000;

// One parse event, copied out of libyaml.
struct Event {
    // The anchor field has two uses: on a scalar or a container it is the name being defined, on
    // an alias event the name being referred to.
    yaml_event_type_t type;
    std::string anchor;
    std::string tag;
    std::string value;
    bool plain = false;
    std::size_t line = 0;  // 0-based, as libyaml counts
    std::size_t column = 0;
    std::size_t end_line = 0;
    std::size_t end_column = 0;
};

std::string position(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}

struct EventStream {
    std::vector<Event> events;
};

Result<EventStream> collect_events(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail(std::string("YAML parser could not be initialised"));
    // Frees the parser on every return below. It is created after the initialisation check, so a
    // parser that failed to initialise is not deleted here.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EventStream out;
    std::size_t documents = 0;
    while (true) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&parser, &ev)) {
            std::string problem = parser.problem ? parser.problem : "syntax error";
            if (parser.context) problem = std::string(parser.context) + ", " + problem;
            return fail(problem + position(parser.problem_mark.line, parser.problem_mark.column));
        }
        // libyaml hands over the event's memory with a successful parse. The guard frees it at the
        // end of each round, which is why the strings are copied into Event.
        std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
        Event e;
        e.type = ev.type;
        e.line = ev.start_mark.line;
        e.column = ev.start_mark.column;
        e.end_line = ev.end_mark.line;
        e.end_column = ev.end_mark.column;
        // Anchors and tags are optional and arrive as null pointers when absent; an empty string
        // stands for that from here on.
        auto text_of = [](const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); };
        switch (ev.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1)
                    return fail(std::string("deserializing from YAML containing more than one document is not supported"));
                break;
            case YAML_SCALAR_EVENT:
                e.anchor = text_of(ev.data.scalar.anchor);
                e.tag = text_of(ev.data.scalar.tag);
                // Copied by length, since a scalar may contain a zero byte that would end a C
                // string early.
                e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                e.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                break;
            case YAML_SEQUENCE_START_EVENT:
                e.anchor = text_of(ev.data.sequence_start.anchor);
                e.tag = text_of(ev.data.sequence_start.tag);
                break;
            case YAML_MAPPING_START_EVENT:
                e.anchor = text_of(ev.data.mapping_start.anchor);
                e.tag = text_of(ev.data.mapping_start.tag);
                break;
            case YAML_ALIAS_EVENT: e.anchor = text_of(ev.data.alias.anchor); break;
            default: break;
        }
        // Remembered before the push; the stream end event is stored as well and then ends the
        // loop.
        const bool end = ev.type == YAML_STREAM_END_EVENT;
        out.events.push_back(std::move(e));
        if (end) break;
    }
    // Text that is empty or holds just comments yields a stream without a document. A bare "---"
    // does start one, with an empty scalar that later reads as null.
    if (documents == 0) return fail(std::string("EOF while parsing a value"));
    return out;
}

// The parsed tree before it becomes JSON nodes: tags kept. An anchored node and its
// aliases share one subtree, so replaying an alias copies nothing.
struct YNode;
using YNodePtr = std::shared_ptr<const YNode>;
// Nodes are immutable once shared, because an anchor's subtree may hang in several places. An
// aliased node keeps the position of its anchor, so errors inside it point to the definition.
struct YNode {
    enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
    std::string tag;
    std::string value;
    bool plain = false;
    std::size_t line = 0, column = 0, end_line = 0, end_column = 0;
    std::vector<YNodePtr> items;  // sequence items, or key/value pairs of a mapping
    // For [1, 2] this is 3: the sequence and its two items. A container that holds an alias to it
    // adds another 3.
    std::size_t size = 1;         // nodes in this subtree, aliases replayed
};

// Builds the tree by recursive descent, with i_ as the one cursor into the events. It keeps a
// reference to the event list, which has to outlive it, and is meant for a single document() call
// since the counters and anchors are not reset.
class TreeBuilder {
public:
    explicit TreeBuilder(const std::vector<Event>& events)
        : events_(events), replay_limit_(kAliasReplayFactor * events.size()) {}

    Result<YNodePtr> document() {
        // STREAM_START, DOCUMENT_START, node, DOCUMENT_END, STREAM_END
        while (i_ < events_.size() && events_[i_].type != YAML_DOCUMENT_START_EVENT) ++i_;
        // Steps over the document start, so node() begins at the root. collect_events has made
        // sure that there is one document.
        ++i_;
        return node(0);
    }

private:
    Result<YNodePtr> node(std::size_t depth) {
        // The cursor moves on before the recursion, so node() enters with i_ on the node's first
        // event and leaves with i_ just behind its last.
        const Event& e = events_[i_++];
        switch (e.type) {
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(e.anchor);
                if (it == anchors_.end())
                    return fail("unknown anchor" + position(e.line, e.column));
                // Sharing makes the tree cheap, but conversion copies the subtree for each alias,
                // so its full size is charged here. In "a: &x [1, 2]" with "b: *x" the alias adds
                // 3, for 9 nodes in total.
                replayed_ += it->second->size;
                if (replayed_ > replay_limit_) return fail("repetition limit exceeded" + position(e.line, e.column));
                if (auto counted = count(it->second->size, e); !counted) return fail(std::move(counted.error()));
                return it->second;
            }
            case YAML_SCALAR_EVENT: {
                if (auto counted = count(1, e); !counted) return fail(std::move(counted.error()));
                YNode n;
                n.kind = YNode::Kind::Scalar;
                n.tag = e.tag;
                n.value = e.value;
                n.plain = e.plain;
                place(n, e, e);
                return remember(e, std::move(n));
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // The root container is entered with depth 0 and counts as level 1, so 128 levels
                // pass and the 129th fails.
                if (depth + 1 > kMaxYamlDepth) return fail("recursion limit exceeded" + position(e.line, e.column));
                if (auto counted = count(1, e); !counted) return fail(std::move(counted.error()));
                YNode n;
                n.kind = e.type == YAML_SEQUENCE_START_EVENT ? YNode::Kind::Sequence : YNode::Kind::Mapping;
                n.tag = e.tag;
                const auto end_type =
                    e.type == YAML_SEQUENCE_START_EVENT ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
                // A mapping's keys and values arrive as alternating nodes and land in items as
                // they come: key, value, key, value.
                while (i_ < events_.size() && events_[i_].type != end_type) {
                    auto child = node(depth + 1);
                    if (!child) return child;
                    // The size has to be read before the child pointer is moved away on the next
                    // line.
                    n.size += (*child)->size;
                    n.items.push_back(std::move(*child));
                }
                if (i_ >= events_.size()) return fail(std::string("EOF while parsing a value"));
                // i_ now stands on the matching end event, which gives the container its end
                // position and is then consumed.
                place(n, e, events_[i_]);
                ++i_;
                return remember(e, std::move(n));
            }
            default: return fail("unexpected event" + position(e.line, e.column));
        }
    }

    // A scalar passes its one event as both start and end; a container passes its opening and
    // closing events.
    static void place(YNode& n, const Event& start, const Event& end) {
        n.line = start.line;
        n.column = start.column;
        n.end_line = end.end_line;
        n.end_column = end.end_column;
    }

    // Called when the node is complete, so an alias inside its own anchored container does not
    // find it. A repeated anchor name replaces the earlier one for later aliases, while aliases
    // already resolved keep their node.
    YNodePtr remember(const Event& e, YNode n) {
        auto shared = std::make_shared<const YNode>(std::move(n));
        if (!e.anchor.empty()) anchors_[e.anchor] = shared;
        return shared;
    }

    // The error carries the position of the node that passed the limit. For an alias that is the
    // alias itself, not its anchor.
    Result<void> count(std::size_t nodes, const Event& e) {
        nodes_ += nodes;
        if (nodes_ > kMaxYamlNodes) return fail("too many values" + position(e.line, e.column));
        return ok();
    }

    const std::vector<Event>& events_;
    std::size_t i_ = 0;
    std::map<std::string, YNodePtr> anchors_;
    std::size_t replayed_ = 0;
    std::size_t replay_limit_;
    std::size_t nodes_ = 0;
};

// Empty text is included because "key:" without a value arrives as an empty plain scalar.
bool is_null_word(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// "0" and "42" pass; "007", "+5" and "" do not. Leading zeros are refused so that such text stays
// a string and keeps its digits.
bool is_canonical_unsigned(std::string_view v) {
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return v.size() == 1 || v[0] != '0';
}

constexpr std::string_view kLocalTagPrefix = "!";
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Byte offsets the JSON reader turns back into line and column.
class Positions {
public:
    explicit Positions(std::string_view text) {
        doc.line_starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') doc.line_starts.push_back(static_cast<std::uint32_t>(i + 1));
        doc.length = text.size();
    }
    std::uint32_t offset(std::size_t line, std::size_t column) const {
        if (line >= doc.line_starts.size()) return static_cast<std::uint32_t>(doc.length);
        return static_cast<std::uint32_t>(std::min<std::size_t>(doc.line_starts[line] + column, doc.length));
    }
    json::Document doc;
};

// True for "!name", but not for a lone "!". The "!!str" short form does not arrive in that shape,
// because libyaml expands it to the full core prefix.
bool has_local_tag(const YNode& y) { return y.tag.size() > 1 && y.tag.rfind(kLocalTagPrefix, 0) == 0 && y.tag[1] != '!'; }

// The content of a "!name" wrapper around a null scalar is null (a variant without data).
bool is_null_content(const YNode& y) { return y.kind == YNode::Kind::Scalar && is_null_word(y.value); }

// Turns the parsed tree into JSON nodes and gives each one its source range. The Positions object
// is borrowed and has to outlive the converter.
struct Converter {
    const Positions& positions;

    // `tagged`: the node's own tag is read (false for the content of a "!name" wrapper).
    Node convert(const YNode& y, bool tagged = true) {
        if (tagged && has_local_tag(y)) {
            // An enumeration value: {"name": content}.
            Node wrapper = Node::object();
            // "!api_key_header" over a mapping gives {"api_key_header": {...}}. The content is the
            // same node converted with tagged = false; with its tag read again, the call would
            // wrap it without end.
            Node content = is_null_content(y) ? Node::null() : convert(y, false);
            if (is_null_content(y)) set_range(content, y);
            wrapper.add_member(y.tag.substr(1), std::move(content));
            set_range(wrapper, y);
            return wrapper;
        }
        Node out;
        switch (y.kind) {
            case YNode::Kind::Scalar: out = scalar(y, tagged ? std::string_view(y.tag) : std::string_view()); break;
            case YNode::Kind::Sequence:
                out = Node::array();
                for (const auto& item : y.items) out.push_back(convert(*item));
                break;
            case YNode::Kind::Mapping:
                out = Node::object();
                for (std::size_t i = 0; i + 1 < y.items.size(); i += 2) {
                    const YNode& key = *y.items[i];
                    // A key is used as text whatever it looks like, so 1 becomes the name "1". A
                    // sequence or mapping as key becomes an empty name, and "<<" is a member like
                    // any other.
                    std::string key_text = key.kind == YNode::Kind::Scalar ? key.value : std::string();
                    Node value = convert(*y.items[i + 1]);
                    out.add_member(key_text, std::move(value), positions.offset(key.line, key.column),
                                   positions.offset(key.end_line, key.end_column));
                }
                break;
        }
        // Set last, because out is assigned as a whole in the switch and a range set earlier would
        // be lost.
        set_range(out, y);
        return out;
    }

    Node scalar(const YNode& y, std::string_view tag) const {
        std::string_view core_tag;
        if (tag.rfind(kCoreTagPrefix, 0) == 0) core_tag = tag.substr(kCoreTagPrefix.size());
        // Quoted and block scalars are strings unless a core tag says otherwise, so "5" in quotes
        // stays text. This has to come before the null test, or a quoted empty string would turn
        // into null.
        if (core_tag == "str" || (!y.plain && core_tag.empty())) return Node::string(y.value);
        if (core_tag == "null" || (core_tag.empty() && is_null_word(y.value))) return Node::null();
        std::string_view v = y.value;
        // Whole numbers are the one further type recognised; true and 1.5 stay strings. A number
        // too large for 64 bits, such as 18446744073709551616, fails in from_chars and also falls
        // through to the string.
        if (is_canonical_unsigned(v)) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && p == v.data() + v.size()) return Node::uint(n);
        }
        // "-0" is excluded by name, since its "0" would pass as canonical and the sign would be
        // lost in an integer.
        if (v.size() > 1 && v[0] == '-' && is_canonical_unsigned(v.substr(1)) && v != "-0") {
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && p == v.data() + v.size()) return Node::integer(n);
        }
        return Node::string(y.value);
    }

    void set_range(Node& n, const YNode& y) const {
        n.set_range(positions.offset(y.line, y.column), positions.offset(y.end_line, y.end_column));
    }
};

// Marks the wrappers made from "!name" tags, walking the converted tree beside the parsed one.
void mark_tagged(const YNode& y, const Node& n, bool tagged, YamlNodeMarks& marks) {
    if (tagged && has_local_tag(y)) {
        marks.tagged.insert(&n);
        // The wrapper's single member holds the content, which comes from the same parsed node;
        // false keeps it from being taken for a wrapper again.
        if (!is_null_content(y)) mark_tagged(y, n.value(0), false, marks);
        return;
    }
    if (y.kind == YNode::Kind::Sequence) {
        for (std::size_t i = 0; i < y.items.size(); ++i) mark_tagged(*y.items[i], n.at(i), true, marks);
    } else if (y.kind == YNode::Kind::Mapping) {
        // Items 0 and 1 form member 0, items 2 and 3 member 1, hence i / 2. This relies on the
        // converter adding one member per pair, in order.
        for (std::size_t i = 0; i + 1 < y.items.size(); i += 2) mark_tagged(*y.items[i + 1], n.value(i / 2), true, marks);
    }
}

}  // namespace

Result<CustomApiConfig> read_custom_api_config_yaml(std::string_view text) {
    auto events = collect_events(text);
    if (!events) return fail(std::move(events.error()));
    TreeBuilder builder(events->events);
    auto tree = builder.document();
    if (!tree) return fail(std::move(tree.error()));
    // Holds the line table and, from the conversion on, the root as well, so the reader finds
    // nodes and positions in one document.
    Positions positions(text);
    Converter converter{positions};
    positions.doc.root = converter.convert(**tree);
    YamlNodeMarks marks;
    // Runs after the root was stored in the document; addresses taken from a temporary tree would
    // be stale by the time the reader looks them up.
    mark_tagged(**tree, positions.doc.root, true, marks);
    json::Reader reader(positions.doc);
    return read_custom_api_config(reader, positions.doc.root, &marks);
}

// ---------------------------------------------------------------- writing

namespace {

// Texts a plain scalar would turn into null, a boolean or a number.
bool reads_as_other_type(std::string_view v) {
    // Covers the empty string too, which therefore gets written as '' and reads back as text.
    if (is_null_word(v)) return true;
    std::string lower;
    for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on", "off", "y", "n",
                                                  ".inf", "-.inf", "+.inf", ".nan"};
    for (auto w : kWords)
        if (lower == w) return true;
    // A digit at the start is enough, also behind a sign or a dot: "007", "+5", "-.5" and "3
    // apples" are quoted. Quoting more than necessary does not change the value.
    std::string_view rest = v;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (std::isdigit(static_cast<unsigned char>(rest[0]))) return true;
    return rest.size() > 1 && rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1]));
}

// Wraps libyaml's emitter as a writer with one call per YAML element. Calls have to go begin(),
// then balanced starts and ends, then end() and finish(). The emitter keeps a pointer to out_, so
// the object has to stay where it was constructed.
class Emitter {
public:
    Emitter() {
        ok_ = yaml_emitter_initialize(&emitter_) != 0;
        if (!ok_) return;
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        yaml_emitter_set_indent(&emitter_, 2);
        // A negative width means no limit, so long URLs and bodies are not folded across lines.
        yaml_emitter_set_width(&emitter_, -1);
        // Lets non-ASCII text through as it is instead of as escapes.
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() {
        if (initialised()) yaml_emitter_delete(&emitter_);
    }
    bool initialised() const { return ok_; }

    void begin() {
        yaml_event_t e;
        yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
        emit(e);
        // The last argument makes the document start implicit, which leaves out the "---" line.
        yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
        emit(e);
    }
    void end() {
        yaml_event_t e;
        yaml_document_end_event_initialize(&e, 1);
        emit(e);
        // The stream end makes libyaml flush its buffer; before that, out_ may lack the last part
        // of the text.
        yaml_stream_end_event_initialize(&e);
        emit(e);
    }
    void map_start(const char* tag = nullptr) {
        yaml_event_t e;
        // libyaml writes a tag when the implicit flag is 0 and requires the flag when there is no
        // tag, hence the pair. It copies the tag, so the const_cast only serves the C signature.
        yaml_mapping_start_event_initialize(&e, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag)),
                                            tag ? 0 : 1, YAML_BLOCK_MAPPING_STYLE);
        emit(e);
    }
    void map_end() {
        yaml_event_t e;
        yaml_mapping_end_event_initialize(&e);
        emit(e);
    }
    void seq_start() {
        yaml_event_t e;
        yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(e);
    }
    void seq_end() {
        yaml_event_t e;
        yaml_sequence_end_event_initialize(&e);
        emit(e);
    }
    void plain(std::string_view v) { scalar(v, YAML_PLAIN_SCALAR_STYLE); }
    void text(std::string_view v) {
        // Line breaks are tested first: a literal block reads back as a string whatever it
        // contains, and keeps a multi-line body legible.
        if (v.find('\n') != std::string_view::npos) return scalar(v, YAML_LITERAL_SCALAR_STYLE);
        if (reads_as_other_type(v)) return scalar(v, YAML_SINGLE_QUOTED_SCALAR_STYLE);
        // Plain is a request. libyaml switches to quotes by itself when the text could not stand
        // plain, for example with ": " inside.
        scalar(v, YAML_PLAIN_SCALAR_STYLE);
    }
    void null() { plain("null"); }
    void key(std::string_view k) { plain(k); }
    void number(std::uint64_t n) { plain(std::to_string(n)); }
    // An absent value becomes null and an empty one '', so the two stay distinct when read back.
    void optional_text(const std::optional<std::string>& v) { v ? text(*v) : null(); }

    // Moves the text out, so it gives the result once, after end(). A recorded error takes
    // precedence over the partial output.
    Result<std::string> finish() {
        if (!error_.empty()) return fail(error_);
        return std::move(out_);
    }

private:
    void scalar(std::string_view v, yaml_scalar_style_t style) {
        yaml_event_t e;
        yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                     reinterpret_cast<yaml_char_t*>(const_cast<char*>(v.data())),
                                     static_cast<int>(v.size()), 1, 1, style);
        emit(e);
    }
    void emit(yaml_event_t& e) {
        if (!error_.empty()) {
            // yaml_emitter_emit takes over the event's memory. After an error the event is not
            // handed over, so it has to be freed here.
            yaml_event_delete(&e);
            return;
        }
        // The first problem is kept and later events are dropped, so callers can write a whole
        // document without checking each call.
        if (!yaml_emitter_emit(&emitter_, &e))
            error_ = emitter_.problem ? emitter_.problem : "emitter error";
    }
    // Called by libyaml with each full buffer; 1 reports success.
    static int write(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    yaml_emitter_t emitter_{};
    bool ok_ = false;
    std::string out_;
    std::string error_;
};

void write_step(Emitter& y, const CustomApiStep& s) {
    // These tables are indexed with the enumerators' numeric values, so their order has to follow
    // the enums'.
    static constexpr std::string_view kExtraction[] = {"body", "header", "status_code"};
    static constexpr std::string_view kResult[] = {"append", "last"};
    static constexpr std::string_view kPart[] = {"text", "file"};
    y.map_start();
    // The comma guarantees key before value. libyaml tells them apart by their order alone, so a
    // key without its value would shift the rest of the mapping.
    y.key("name"), y.text(s.name);
    y.key("method"), y.plain(method_name(s.method));
    y.key("url"), y.text(s.url);
    y.key("auth");
    if (s.auth) {
        y.map_start();
        y.key("auth_type");
        using Kind = CustomApiAuthType::Kind;
        const auto kind = s.auth->auth_type.kind;
        if (kind == Kind::ApiKeyHeader || kind == Kind::ApiKeyQuery) {
            // A kind that carries a name is written as a tagged mapping, which the converter above
            // reads back as {"api_key_header": {"header_name": ...}}. The other kinds are plain
            // words.
            y.map_start(kind == Kind::ApiKeyHeader ? "!api_key_header" : "!api_key_query");
            y.key(kind == Kind::ApiKeyHeader ? "header_name" : "param_name");
            y.text(s.auth->auth_type.name);
            y.map_end();
        } else {
            y.plain(auth_kind_name(kind));
        }
        y.key("credential"), y.text(s.auth->credential);
        y.map_end();
    } else {
        y.null();
    }
    y.key("headers");
    y.seq_start();
    for (const auto& h : s.headers) {
        y.map_start();
        y.key("key"), y.text(h.key);
        y.key("value"), y.text(h.value);
        y.map_end();
    }
    y.seq_end();
    y.key("body"), y.optional_text(s.body);
    y.key("body_content_type"), y.optional_text(s.body_content_type);
    y.key("extract");
    y.seq_start();
    for (const auto& e : s.extract) {
        y.map_start();
        y.key("variable_name"), y.text(e.variable_name);
        y.key("source"), y.plain(kExtraction[static_cast<std::size_t>(e.source)]);
        y.key("path"), y.text(e.path);
        y.map_end();
    }
    y.seq_end();
    y.key("stream_path"), y.optional_text(s.stream_path);
    y.key("on_error"), y.plain(on_error_name(s.on_error));
    // From here on absent settings are left out, while body, body_content_type and stream_path
    // above are written as null.
    if (s.timeout_secs) y.key("timeout_secs"), y.number(*s.timeout_secs);
    if (s.condition) y.key("condition"), y.text(*s.condition);
    if (s.loop_config) {
        y.key("loop_config");
        y.map_start();
        y.key("max_iterations"), y.number(s.loop_config->max_iterations);
        if (s.loop_config->break_when) y.key("break_when"), y.text(*s.loop_config->break_when);
        y.key("result_mode"), y.plain(kResult[static_cast<std::size_t>(s.loop_config->result_mode)]);
        y.map_end();
    }
    // A present but empty list is still written, as an empty sequence, which keeps it distinct
    // from an absent one.
    if (s.multipart_parts) {
        y.key("multipart_parts");
        y.seq_start();
        for (const auto& p : *s.multipart_parts) {
            y.map_start();
            y.key("name"), y.text(p.name);
            y.key("value"), y.text(p.value);
            y.key("part_type"), y.plain(kPart[static_cast<std::size_t>(p.part_type)]);
            if (p.filename) y.key("filename"), y.text(*p.filename);
            if (p.content_type) y.key("content_type"), y.text(*p.content_type);
            y.map_end();
        }
        y.seq_end();
    }
    y.map_end();
}

}  // namespace

Result<std::string> write_custom_api_config_yaml(const CustomApiConfig& config) {
    Emitter y;
    // Has to come before begin(), since no event may go to an emitter that failed to initialise.
    if (!y.initialised()) return fail(std::string("YAML emitter could not be initialised"));
    y.begin();
    y.map_start();
    y.key("version"), y.number(config.version);
    y.key("variables");
    y.seq_start();
    for (const auto& v : config.variables) {
        y.map_start();
        y.key("name"), y.text(v.name);
        y.key("source"), y.plain(variable_source_name(v.source));
        y.key("default_value"), y.optional_text(v.default_value);
        y.key("description"), y.optional_text(v.description);
        y.map_end();
    }
    y.seq_end();
    y.key("steps");
    y.seq_start();
    // Steps are written in run order, and that order is meaningful: extracted values are named
    // steps.n.* by position.
    for (const auto& s : config.steps) write_step(y, s);
    y.seq_end();
    y.key("result_from"), y.text(config.result_from);
    y.map_end();
    y.end();
    return y.finish();
}

}  // namespace qvx::infrastructure::custom_api
