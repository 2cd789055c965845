// svg: a vector list written as an SVG 1.1 document, one path element per
// path and one line element per free line, with single LF line ends. The
// document is always well-formed: the head is written before "</svg>" when
// nothing else wrote it, a path left open is closed as it stands, and the
// title is escaped.
#pragma once
#include "runtime/types.h"

struct vectorgraphic;
struct strbuf;

// Writes the document to the file; the result of the write (false for none).
bool svg_save(vectorgraphic* v, const char* path, const char* title);
// Writes the document into sb (its line end becomes LF); sb stays the caller's.
void svg_savealt(vectorgraphic* v, strbuf* sb, const char* title);
// The rest of the start tag and the head elements, once per pass.
void svg_writeheader(vectorgraphic* v, strbuf* sb, const char* title);
