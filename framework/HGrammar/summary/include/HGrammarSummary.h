// A readable account of what a launch link asks for, for the viewer host to
// print: addresses, session type, user and desktop. Secrets appear only as
// their lengths.
#ifndef HGRAMMAR_SUMMARY_H
#define HGRAMMAR_SUMMARY_H

#include <string>

std::string HGrammarLoginSummary(const char* link);

#endif
