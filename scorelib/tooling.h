// What blocklistctl alone needs of the library beyond ruleset.h: it reads
// the files the plugin reads, lints rules with the analysis the fast path
// uses, makes and explains the compiled form, asks the resident scorer, and
// reports the library's version, budget and errors, all exactly as the
// plugin sees them. Each entry says why it is here. These are the
// library's internal headers, with no promise beyond this project: the
// plugin and the scorer never include this one (their builds cannot).
#pragma once

// The rule file's syntax: the one reading of a rule line (splitrule,
// parserule, weights as atoi reads them) and of the whole file, which
// check, compile, stats and the weight rewrite of corpus share.
#include "rules/rule.h"
#include "rules/rulefile.h"
// The compiled form's layout: what compile writes and check explains.
#include "rules/compiledform.h"
// The analysis behind the lints: the pattern's tree, its lexical pieces
// (for the case findings and --fix-case) and its shape (work, literals,
// give-back).
#include "fastpath/patternsyntax.h"
#include "fastpath/patterntree.h"
#include "fastpath/shape.h"
// Whether this build can run a prefilter, and which (check, compile).
#include "fastpath/prefilter.h"
// The library's own compile errors and version: check reports a pattern's
// error as the plugin would meet it.
#include "counting/regexbackend.h"
// Counting a pattern in a text as the plugin counts it (check's lint of
// rules that match almost any message), and finding its matches again with
// the text folded as the plugin folds it (explain's occurrences).
#include "counting/counter.h"
#include "counting/matchstack.h"
#include "message/casefold.h"
// The work budget's defaults and the CPU clock (corpus --costs).
#include "counting/search.h"
// Reading files as the plugin reads them: the system-call seam, bounded
// reads, the Subject line and its tags, path names.
#include "message/reader.h"
#include "message/subject.h"
#include "system/pathname.h"
#include "system/sysio.h"
// The statistics file's lines, read in bounded memory, and the records
// pending beside it (stats).
#include "stats/pending.h"
#include "stats/statslines.h"
// Asking the resident scorer whether it holds a rule file (check).
#include "scorer/answer.h"
#include "scorer/client.h"
// The texts of memory gone, and outofmemory() for the companion's own.
#include "system/outofmemory.h"
