/*
 * Splits a pairing string of comma-separated key=value items into a map and starts pairing with
 * the values of p, d, u, pwd and sct.
 */
#include "pairing.h"

#include <sstream>

std::vector<std::string> splitString(const std::string& text, char delimiter)
{
    std::vector<std::string> fields;
    std::istringstream stream(text);
    std::string field;
    while (std::getline(stream, field, delimiter)) {
        fields.push_back(field);
    }
    return fields;
}

std::map<std::string, std::string> parsePairingString(const std::string& text)
{
    std::map<std::string, std::string> items;
    for (const auto& item : splitString(text, ',')) {
        auto parts = splitString(item, '=');
        // "u=" splits into one part only, so it leaves no entry and reads as empty later.
        if (parts.size() >= 2) {
            items[parts[0]] = parts[1];
        }
    }
    return items;
}

bool pairString(std::shared_ptr<velto::client::Context> context, const std::string& pairingString)
{
    auto items = parsePairingString(pairingString);
    auto value = [&items](const char* key) {
        auto it = items.find(key);
        return it == items.end() ? std::string() : it->second;
    };
    return connectForPairing(context, value("p"), value("d"), value("u"), value("pwd"), value("sct"));
}
