// How the sources' HTTP client reads an answer: chunk sizes parsed strictly,
// the status, header and trailer lines bounded per stretch, a body read in
// the pieces that arrive (a cancel tested between them), the body of an
// answer outside 200-299 bounded, and an error's body read ahead.
#pragma once
#include <algorithm>
#include <cstring>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/connections.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/skill_errors.hpp"
#include "tarvo_connectors_tools/skills/sources/source_types.hpp"

namespace tct::skills {

using namespace tct::rt;

constexpr long long kStatusBodyBytes = 64 << 10;

// `_HTTPResponse._read_next_chunk_size(self)`: the size of the next chunk.
inline Ref read_next_chunk_size(Args& a) {
  PyObject* self = a[0];
  Ref max_line = import_attr("http.client", "_MAXLINE");
  const long long limit = as_integer(max_line);
  Ref fp = getattr(self, "fp");
  Ref line = call_method(fp.get(), "readline", {limit + 1});
  BytesView view(line.get());
  if ((long long)view.size() > limit)
    raise_object(call(import_attr("http.client", "LineTooLong").get(), {"chunk size"}));
  const unsigned char* p = view.data();
  size_t n = view.size();
  for (size_t i = 0; i < n; ++i)
    if (p[i] == ';') n = i;  // chunk extensions are skipped
  unsigned long long size = 0;
  size_t i = 0;
  bool valid = true;
  auto hex_digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; i < n && hex_digit(p[i]) >= 0; ++i) {
    const unsigned long long digit = (unsigned long long)hex_digit(p[i]);
    if (size > ((1ULL << 63) - 1 - digit) / 16) valid = false;  // 2^63 or more
    size = size * 16 + digit;
  }
  valid = valid && i > 0;
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') valid = false;
  if (!valid) {
    call_method(self, "_close_conn");
    raise_message(PyExc_ValueError, text_after("invalid chunk size: ", repr(line).get()));
  }
  return check(PyLong_FromUnsignedLongLong(size));
}

// What a server sends outside a body is read by the HTTP client line by line,
// in loops of its own: the status line and header fields of an answer, with
// every interim (1xx) answer before it, and the trailer fields after a
// chunked body. Each of these stretches is bounded in lines and bytes, so a
// server that sends them without end (or drips them) ends the request with
// the transport's HTTPException instead of keeping its worker reading.
constexpr long long kFramingLines = 1000;
constexpr long long kFramingBytes = 1 << 20;

// `_FramingReader.readline(self, limit=-1)`: the line of the reader it stands
// for, counted against what is left of the stretch.
inline Ref framing_readline(Args& a) {
  PyObject* self = a[0];
  Ref line = call_method(getattr(self, "_fp").get(), "readline", {a[1]});
  const long long lines = as_integer(getattr(self, "_lines_left")) - 1;
  const long long bytes = as_integer(getattr(self, "_bytes_left")) - len(line.get());
  setattr(self, "_lines_left", integer(lines));
  setattr(self, "_bytes_left", integer(bytes));
  if (lines < 0 || bytes < 0) {
    Ref what = getattr(self, "_what");
    Ref message = lines < 0 ? fstring({"got more than ", integer(kFramingLines), " ", what, " lines"})
                            : fstring({"got more than ", integer(kFramingBytes), " bytes of ", what, " lines"});
    raise_message(import_attr("http.client", "HTTPException").get(), message);
  }
  return line;
}

// The class of the reader that stands for a response's socket reader while
// one stretch is read (made once, kept for the life of the process).
inline PyObject* framing_reader_class() {
  static PyObject* cls = nullptr;
  if (cls) return cls;
  Ref ns = new_dict();
  setitem(ns.get(), "__init__",
          source_method("_FramingReader.__init__", {arg("self"), arg("fp"), arg("what")}, [](Args& a) {
            setattr(a[0], "_fp", a[1]);
            setattr(a[0], "_what", a[2]);
            setattr(a[0], "_lines_left", integer(kFramingLines));
            setattr(a[0], "_bytes_left", integer(kFramingBytes));
            return Ref::none();
          }));
  setitem(ns.get(), "readline",
          source_method("_FramingReader.readline", {arg("self"), arg_default("limit", integer(-1))},
                        framing_readline));
  setitem(ns.get(), "close", source_method("_FramingReader.close", {arg("self")}, [](Args& a) {
            return call_method(getattr(a[0], "_fp").get(), "close");
          }));
  // Anything else is the socket reader's own.
  setitem(ns.get(), "__getattr__",
          source_method("_FramingReader.__getattr__", {arg("self"), arg("name")}, [](Args& a) -> Ref {
            if (text_is(a[1], "_fp")) raise_message(PyExc_AttributeError, Ref::borrow(a[1]));
            return getattr(getattr(a[0], "_fp").get(), a[1]);
          }));
  Ref made = source_class("_FramingReader", types::object, ns);
  if (!cls) cls = made.release();  // another thread may have made it meanwhile: either serves
  return cls;
}

// Runs `read` (a step of the HTTP client that reads one stretch) with the
// response's socket reader standing behind a _FramingReader, and puts the
// socket reader back afterwards (unless the step closed it).
template <class F>
Ref read_bounded_stretch(PyObject* response, const char* what, F&& read) {
  Ref fp = getattr(response, "fp");
  if (fp.is_none()) return read();
  Ref reader = call(framing_reader_class(), {fp, what});
  setattr(response, "fp", reader);
  auto restore = [&] {
    Ref now = getattr(response, "fp");
    if (now.is(reader.get())) setattr(response, "fp", fp);
  };
  Ref result;
  try {
    result = read();
  } catch (const PyError& e) {
    Handling h(e);
    restore();
    throw;
  }
  restore();
  return result;
}

// `_HTTPResponse.begin(self)`: the answer's head, its lines bounded; outside
// 200-299 its body is bounded too.
inline Ref begin_response(Args& a) {
  Ref base = import_attr("http.client", "HTTPResponse");
  read_bounded_stretch(a[0], "status and header", [&] { return call(getattr(base.get(), "begin").get(), {a[0]}); });
  Ref status = getattr(a[0], "status");
  const long long code = is_int(status.get()) ? as_integer(status) : 0;
  if (code < 200 || code > 299) setattr(a[0], "_body_left", integer(kStatusBodyBytes));
  return Ref::none();
}

// `_HTTPResponse._read_and_discard_trailer(self)`: the trailer, its lines bounded.
inline Ref read_trailer(Args& a) {
  Ref base = import_attr("http.client", "HTTPResponse");
  return read_bounded_stretch(a[0], "trailer", [&] {
    return call(getattr(base.get(), "_read_and_discard_trailer").get(), {a[0]});
  });
}

// Reads the body of `resp` with `read1`, in the pieces that arrive (one
// receive at most each, none above 64 KiB), until `want` bytes or the end of
// the body, and returns them as bytes. Before each piece it tests the
// cancellation of the fetch the current step belongs to and runs the signal
// handlers, so that a body sent a few bytes at a time still comes back to
// both. The pieces are
// gathered in one buffer (a chunked body may come a byte at a time: an object
// per piece would cost many times its bytes). A body cut short raises the
// transport's IncompleteRead with all read so far.
inline Ref read_pieces(PyObject* resp, size_t want) {
  Ref guard = current_download_guard();
  Ref buffer = check(PyByteArray_FromStringAndSize(nullptr, 0));
  auto add = [&](PyObject* piece) {
    BytesView view(piece);
    const Py_ssize_t size = PyByteArray_GET_SIZE(buffer.get());
    check_rc(PyByteArray_Resize(buffer.get(), size + (Py_ssize_t)view.size()));
    if (view.size()) memcpy(PyByteArray_AS_STRING(buffer.get()) + size, view.data(), view.size());
  };
  auto as_bytes = [&] {
    return check(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(buffer.get()), PyByteArray_GET_SIZE(buffer.get())));
  };
  while ((size_t)PyByteArray_GET_SIZE(buffer.get()) < want) {
    check_not_cancelled(guard.get());
    check_signals();
    const size_t n = std::min<size_t>(want - (size_t)PyByteArray_GET_SIZE(buffer.get()), 1 << 16);
    Ref piece;
    try {
      piece = call_method(resp, "read1", {(long long)n});
    } catch (const PyError& e) {
      if (!e.matches(import_attr("http.client", "IncompleteRead").get())) throw;
      Ref partial = getattr(e.exc(), "partial");
      if (PyBytes_Check(partial.get())) add(partial.get());
      setattr(e.exc(), "partial", as_bytes());
      throw;
    }
    if (len(piece.get()) == 0) break;
    add(piece.get());
  }
  return as_bytes();
}

// The next `amt` bytes (none: all) of a body read ahead (`ahead`, bytes).
inline Ref read_ahead(PyObject* self, PyObject* ahead, PyObject* amt) {
  Ref zero = integer(0);
  Ref end = amt == Py_None || truthy(compare(amt, zero, Py_LT).get()) ? Ref::none() : Ref::borrow(amt);
  Ref piece = slice(ahead, zero, end);
  setattr(self, "_read_ahead", slice(ahead, integer(len(piece.get())), Ref::none()));
  return piece;
}

// `_HTTPResponse.read(self, amt=None)`: HTTPResponse.read, within what is
// left of a bounded body.
// A body read ahead (an HTTP status error's) is given from memory.
inline Ref read_response(Args& a) {
  PyObject *self = a[0], *amt = a[1];
  Ref ahead = getattr(self, "_read_ahead");
  if (!ahead.is_none()) return read_ahead(self, ahead.get(), amt);
  Ref base = import_attr("http.client", "HTTPResponse");
  Ref read = getattr(base.get(), "read");
  Ref left_value = getattr(self, "_body_left");
  if (left_value.is_none()) return call(read.get(), {self, amt});
  const long long left = as_integer(left_value);
  long long want = left;
  if (amt != Py_None) {
    Ref index = check(PyNumber_Index(amt));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && !overflow && PyErr_Occurred()) throw PyError();
    if (!overflow && n >= 0 && n < left) want = n;
  }
  if (want <= 0) return check(PyBytes_FromStringAndSize(nullptr, 0));
  Ref data = read_pieces(self, (size_t)want);
  setattr(self, "_body_left", integer(left - std::min<long long>(left, len(data.get()))));
  return data;
}

}  // namespace tct::skills
