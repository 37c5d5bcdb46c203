#include "SimOutput.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace nimbrel_sim {

using nlohmann::ordered_json;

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

namespace {

// A peer's text may hold any bytes; they are shown, not refused.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json toValue(const std::variant<int64_t, std::string, std::monostate>& value) {
    if (auto* number = std::get_if<int64_t>(&value)) return *number;
    if (auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

}  // namespace

std::string jsonQuote(const std::string& text) { return dump(ordered_json(text)); }

std::string Record::text() const {
    std::string out = mKind + " " + mName;
    for (const auto& [key, value] : mFields) out += " " + key + "=" + dump(toValue(value));
    return out;
}

ordered_json Record::toJson() const {
    ordered_json out = ordered_json::object();
    out["kind"] = mKind;
    out["name"] = mName;
    for (const auto& [key, value] : mFields) out[key] = toValue(value);
    return out;
}

std::string Record::json() const { return dump(toJson()); }

void Output::write(const Record& record) {
    std::string line = (mJson ? record.json() : record.text()) + "\n";
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::fputs(line.c_str(), mStream);
        std::fflush(mStream);
    }
    if (RecordTap* tap = mTap.load(std::memory_order_acquire)) tap->publish(record);
}

}  // namespace nimbrel_sim
