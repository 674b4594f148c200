// gumbo is built with its assertions on, and markup can fail one of them
// (`<table><math><mi><![CDATA[a]]>x` fails one in its table rules): glibc's
// __assert_fail would then abort the whole program over a page. The program
// defines __assert_fail itself (parser_fault.cpp), and the link binds gumbo's
// calls to it: gumbo is linked in from its archive, and a definition in the
// program comes before the C library's. On a thread where a parse has set an exit
// the assertion goes there, and the parse jumps out of gumbo as it does when
// its time runs out (parse_arena.cpp); everywhere else, and whenever that
// exit declines, it is glibc's own: the usual message, then abort().
#pragma once

namespace tovalo::platform::html {

// Called with the failed assertion; leaves by a jump, or returns to let the
// assertion abort as usual.
using ParserFaultExit = void (*)(const char* assertion, const char* file, unsigned int line, const char* function);

// Sets this thread's exit (null for none) and gives back the one before.
ParserFaultExit exchange_parser_fault_exit(ParserFaultExit exit);

} // namespace tovalo::platform::html
