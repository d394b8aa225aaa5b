// Rich text to plain text, as a rich-text control shows it line by line. Only the text that
// a reader sees survives: formatting, font and colour tables, pictures and every ignorable
// destination are dropped. Characters outside ASCII come out as UTF-8.
#pragma once

#include <string>
#include <vector>

// The displayed text of an RTF document, paragraphs ended by "\n", tabs as "\t". Text that does
// not start with "{\rtf" is not rich text and is returned as it stands (line ends made "\n").
std::string RtfToText(const std::string& Rtf);

// The displayed lines of an RTF document (see RtfToText); a final line break adds no empty line.
std::vector<std::string> RtfToLines(const std::string& Rtf);
