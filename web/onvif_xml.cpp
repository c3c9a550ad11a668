/*
 * Parses XML text into a tree of elements and finds the operation element of a SOAP envelope in
 * it. The reader moves one position forward through the text, and element calls itself for each
 * child; a null result at one level makes the whole parse fail. Prefixes matter when an end tag is
 * matched to its start tag, but the tree keeps local names only, so lookups work with whatever
 * prefixes the sender chose.
 */
#include "web/onvif_xml.h"

#include <cctype>

#include "web/onvif_soap.h"

namespace {

// Bounds the recursion in element, and with it the stack that input can use. The root has depth 0,
// so 64 nested levels are read and a 65th fails the parse.
constexpr int max_depth = 64;

// Bytes from 0x80 up pass unchecked, which lets UTF-8 letters through without decoding. The colon
// counts as a name character, so a prefixed name is read in one piece.
bool name_start(unsigned char c) { return isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || isdigit(c) || c == '-' || c == '.'; }

std::string local_of(const std::string& name)
{
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

class reader {
public:
    explicit reader(const std::string& text) : s_(text) {}

    std::unique_ptr<xml_element> document()
    {
        if (!skip_misc())
            return nullptr;
        if (at_end() || s_[p_] != '<')
            return nullptr;
        // Exactly one root is accepted: after it only blanks, comments and processing instructions
        // may follow before the end.
        std::unique_ptr<xml_element> root = element(0);
        if (!root || !skip_misc() || !at_end())
            return nullptr;
        return root;
    }

private:
    bool at_end() const { return p_ >= s_.size(); }
    // compare throws when p_ lies beyond the end, so p_ must not pass s_.size(). At the end
    // itself, or with too little text left, the result is simply unequal.
    bool starts(const char* text) const { return s_.compare(p_, std::char_traits<char>::length(text), text) == 0; }
    void blanks()
    {
        while (!at_end() && isspace(static_cast<unsigned char>(s_[p_])))
            ++p_;
    }
    // Skips to just past marker; false when it never comes.
    bool past(const char* marker)
    {
        size_t at = s_.find(marker, p_);
        if (at == std::string::npos)
            return false;
        p_ = at + std::char_traits<char>::length(marker);
        return true;
    }
    // Blanks, comments and processing instructions outside the root; no DTD.
    bool skip_misc()
    {
        for (;;) {
            blanks();
            if (starts("<?")) {
                if (!past("?>"))
                    return false;
            } else if (starts("<!--")) {
                if (!past("-->"))
                    return false;
            } else if (starts("<!")) {
                // Comments share these two characters and were tested above, so this branch
                // catches declarations such as DOCTYPE. A document therefore cannot define
                // entities of its own.
                return false;
            } else {
                return true;
            }
        }
    }
    bool name(std::string& out)
    {
        size_t start = p_;
        if (at_end() || !name_start(static_cast<unsigned char>(s_[p_])))
            return false;
        while (!at_end() && name_char(static_cast<unsigned char>(s_[p_])))
            ++p_;
        out = s_.substr(start, p_ - start);
        return true;
    }

    std::unique_ptr<xml_element> element(int depth)
    {
        // On entry p_ must stand on "<"; on success it stands just past the element's end. After a
        // failure the position has no use, since the callers give up as well.
        if (depth >= max_depth)
            return nullptr;
        ++p_; // '<'
        std::string qualified;
        if (!name(qualified))
            return nullptr;
        auto e = std::make_unique<xml_element>();
        e->local = local_of(qualified);
        for (;;) {
            // Remembers the position so that an attribute with no blank before it is refused, as
            // in a="1"b="2".
            size_t before = p_;
            blanks();
            if (at_end())
                return nullptr;
            if (starts("/>")) {
                p_ += 2;
                return e;
            }
            if (s_[p_] == '>') {
                ++p_;
                break;
            }
            std::string attribute;
            if (p_ == before || !name(attribute))
                return nullptr;
            blanks();
            if (at_end() || s_[p_] != '=')
                return nullptr;
            ++p_;
            blanks();
            if (at_end() || (s_[p_] != '"' && s_[p_] != '\''))
                return nullptr;
            const char quote = s_[p_++];
            size_t end = s_.find(quote, p_);
            // A raw "<" inside the value is an error. When no "<" follows at all, find returns
            // npos, which is larger than end, so the test passes.
            if (end == std::string::npos || s_.find('<', p_) < end)
                return nullptr;
            // The prefix is dropped here too, so xmlns:tt is stored under the name tt.
            e->attributes.push_back({local_of(attribute), xml_unescape(s_.substr(p_, end - p_))});
            p_ = end + 1;
        }
        // Content up to the matching end tag.
        for (;;) {
            size_t lt = s_.find('<', p_);
            if (lt == std::string::npos)
                return nullptr;
            // Text on both sides of a child is joined: "a", an inner element and "c" give the text
            // "ac".
            e->text += xml_unescape(s_.substr(p_, lt - p_));
            p_ = lt;
            if (starts("</")) {
                p_ += 2;
                std::string closing;
                // Compared with the prefix, so tt:Name cannot be closed by Name.
                if (!name(closing) || closing != qualified)
                    return nullptr;
                blanks();
                if (at_end() || s_[p_] != '>')
                    return nullptr;
                ++p_;
                return e;
            }
            // The order of these tests matters: comments and CDATA both begin with "<!", which is
            // refused further down.
            if (starts("<!--")) {
                if (!past("-->"))
                    return nullptr;
            } else if (starts("<![CDATA[")) {
                // 9 is the length of the opening marker. The content is added without unescaping,
                // because references have no meaning inside CDATA.
                size_t from = p_ + 9;
                size_t end = s_.find("]]>", from);
                if (end == std::string::npos)
                    return nullptr;
                e->text += s_.substr(from, end - from);
                p_ = end + 3;
            } else if (starts("<?")) {
                if (!past("?>"))
                    return nullptr;
            } else if (starts("<!")) {
                return nullptr;
            } else {
                std::unique_ptr<xml_element> inner = element(depth + 1);
                if (!inner)
                    return nullptr;
                e->children.push_back(std::move(inner));
            }
        }
    }

    // Only a reference is held, so the text must outlive the reader. xml_parse uses both within
    // one expression.
    const std::string& s_;
    size_t p_ = 0;
};

} // namespace

const xml_element* xml_element::child(const std::string& name) const
{
    for (const auto& c : children)
        if (c->local == name)
            return c.get();
    return nullptr;
}

const xml_element* xml_element::find(const std::string& name) const
{
    // Each child is tested and then searched below before its next sibling, so the first match in
    // document order wins, even a deep one. The element itself is not tested.
    for (const auto& c : children) {
        if (c->local == name)
            return c.get();
        if (const xml_element* below = c->find(name))
            return below;
    }
    return nullptr;
}

std::string xml_element::child_text(const std::string& name) const
{
    const xml_element* c = child(name);
    // A missing child and a blank one both give an empty string; a caller that must tell them
    // apart needs child.
    if (!c)
        return std::string();
    const std::string& t = c->text;
    size_t first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    size_t last = t.find_last_not_of(" \t\r\n");
    return t.substr(first, last - first + 1);
}

std::unique_ptr<xml_element> xml_parse(const std::string& text)
{
    return reader(text).document();
}

const xml_element* soap_operation(const xml_element* envelope)
{
    // A null envelope is accepted, so the result of xml_parse can be passed without a check.
    if (!envelope || envelope->local != "Envelope")
        return nullptr;
    const xml_element* body = envelope->child("Body");
    // Body's first child counts as the operation and later ones are ignored. The pointer belongs
    // to the envelope's tree and must not be used after that is gone.
    return body && !body->children.empty() ? body->children.front().get() : nullptr;
}
