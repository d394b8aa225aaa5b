// One spelling of an e-mail address for every comparison the service makes (stamp
// recipients, the account of a validation, the pair of a validation link): the same
// mailbox written "Me@Home.Example.", "<me@home.example>" or " me@home.example" must
// never count as two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Blanks and one pair of angle brackets around it removed, A-Z lower-cased, and the
// dots that end a fully qualified domain ("example.org.") dropped.
std::string CanonicalAddress(std::string_view Address);

// The comma-separated recipient list of a stamp request in canonical form, empty items
// left out, each address once, in the order first given.
std::vector<std::string> CanonicalRecipients(std::string_view List);
