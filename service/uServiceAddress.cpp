/*
 * Reduces addresses to one comparable spelling. CanonicalRecipients splits a comma list,
 * canonicalizes each item, drops empty items and keeps the first of duplicates.
 */
#include "service/uServiceAddress.h"

#include <algorithm>

namespace {

std::string_view TrimBlanks(std::string_view S) {
    // Every byte up to and including the space counts as blank, control characters too. The
    // unsigned cast keeps bytes of 128 and above.
    while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ')
        S.remove_prefix(1);
    while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ')
        S.remove_suffix(1);
    return S;
}

} // namespace

std::string CanonicalAddress(std::string_view Address) {
    std::string_view S = TrimBlanks(Address);
    if (S.size() >= 2 && S.front() == '<' && S.back() == '>')
        S = TrimBlanks(S.substr(1, S.size() - 2));
    while (!S.empty() && S.back() == '.')
        S.remove_suffix(1);
    std::string Out(S);
    for (char& C : Out)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Out;
}

std::vector<std::string> CanonicalRecipients(std::string_view List) {
    std::vector<std::string> Out;
    size_t Start = 0;
    // The "<=" also reads the item after the last comma, so "a,,A," gives only "a".
    while (Start <= List.size()) {
        size_t Comma = List.find(',', Start);
        if (Comma == std::string_view::npos) Comma = List.size();
        std::string A = CanonicalAddress(List.substr(Start, Comma - Start));
        if (!A.empty() && std::find(Out.begin(), Out.end(), A) == Out.end())
            Out.push_back(std::move(A));
        Start = Comma + 1;
    }
    return Out;
}
