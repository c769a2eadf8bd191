// The reference for the API test: answers the server's queries in-process,
// straight from the library. Reads one JSON request a line on standard input,
// {"kind":"test"|"replace"|"substitute"|"validate"|"check"|"explain"|"generate",
// ...the endpoint's members},
// and writes for each one line: the library's document as it returned it
// (its documents hold no raw line feed), or {"refused":"message"}.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tallowin_regex.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json q = nlohmann::json::parse(line);
        const std::string kind = q.at("kind").get<std::string>();
        const char *doc = nullptr;
        std::string pattern = q.value("pattern", ""), text = q.value("text", "");
        if (kind == "test") doc = rx_test(pattern.c_str(), text.c_str());
        else if (kind == "replace")
            doc = rx_replace_preview(pattern.c_str(), text.c_str(),
                                     q.at("replacement").get<std::string>().c_str());
        else if (kind == "substitute")
            doc = rx_substitute(pattern.c_str(), text.c_str(),
                                q.at("replacement").get<std::string>().c_str());
        else if (kind == "validate") doc = rx_validate(pattern.c_str());
        else if (kind == "check") doc = rx_check(pattern.c_str());
        else if (kind == "explain") doc = rx_explain(pattern.c_str());
        else if (kind == "generate") doc = rx_generate(q.at("examples").dump().c_str());
        if (doc) std::cout << doc << '\n';
        else std::cout << nlohmann::json{{"refused", rx_last_error()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        std::cout.flush();
    }
    return 0;
}
