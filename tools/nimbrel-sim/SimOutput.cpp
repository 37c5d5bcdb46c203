#include "SimOutput.h"

#include <cstdio>

namespace nimbrel_sim {

Record& Record::add(const std::string& key, int64_t value) {
    mFields.emplace_back(key, value);
    return *this;
}

Record& Record::add(const std::string& key, const std::string& value) {
    mFields.emplace_back(key, value);
    return *this;
}

Record& Record::addText(const std::string& key, const char* value) {
    if (value == nullptr) {
        mFields.emplace_back(key, std::monostate{});
    } else {
        mFields.emplace_back(key, std::string(value));
    }
    return *this;
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

std::string render(const std::variant<int64_t, std::string, std::monostate>& value) {
    if (auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
    if (auto* text = std::get_if<std::string>(&value)) return jsonQuote(*text);
    return "null";
}

}  // namespace

std::string Record::text() const {
    std::string out = mKind + " " + mName;
    for (const auto& [key, value] : mFields) out += " " + key + "=" + render(value);
    return out;
}

std::string Record::json() const {
    std::string out = "{\"kind\":" + jsonQuote(mKind) + ",\"name\":" + jsonQuote(mName);
    for (const auto& [key, value] : mFields) out += "," + jsonQuote(key) + ":" + render(value);
    out += "}";
    return out;
}

void Output::write(const Record& record) {
    std::string line = (mJson ? record.json() : record.text()) + "\n";
    std::lock_guard<std::mutex> lock(mMutex);
    std::fputs(line.c_str(), mStream);
    std::fflush(mStream);
}

}  // namespace nimbrel_sim
