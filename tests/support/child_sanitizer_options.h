// The sanitizer options of the programs a browser test starts: qvcef, and the qvlogonui that
// launches it.
#pragma once

namespace qvtest {

// From now on the programs this process starts run without AddressSanitizer's strict string
// checks; the process itself keeps the options it started with. Call it while the process has
// one thread (it changes the environment).
//
// The toolkit under qvcef scans its theme's style sheet, some hundred kilobytes, with one
// strspn per token; a strict check measures the whole rest of the text at every call, so the
// scan takes quadratic time and a third of a qvcef run's processor time went to it. Without the
// strict check a string function's argument is still checked up to where the function read it.
void startChildrenWithoutStrictStringChecks();

}  // namespace qvtest
