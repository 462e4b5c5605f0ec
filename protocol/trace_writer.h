// Writing finished text to a stream in one piece, and the writer thread that
// can take standard output over from the threads that trace.
//
// DESIGN. Every servlet of the server traces every packet to standard
// output. Written by each thread for itself, those writes contend for the
// stream and cost a system call per packet. startStdoutWriter moves standard
// output to one writer thread instead: a tracing thread appends its whole
// text to a queue under a short lock and goes on; the writer waits until the
// queue is no longer empty, lets a burst gather for a moment (kGatherTime),
// takes everything queued and writes it with one write(2). A thread wakes the
// writer only when it finds the queue empty, so under load many traces share
// one wake-up and one write. Each text stays whole and in the order its
// thread queued it; texts of different threads keep the order in which they
// reached the queue. The queue is bounded (kMaxPending): when standard output
// stops taking text (a full pipe) the tracing threads wait at the append
// instead of letting memory grow. The writer lives until the process ends;
// an exit handler writes what is still queued. The client does not start
// the writer: its two threads write for themselves, each text with one write.
#pragma once

#include <cstdio>
#include <string>

namespace orvex {

// startStdoutWriter: from now on writeAll hands text for stdout to the writer
// thread, and the caller does not wait for the file. Once per process, before
// the threads that trace start.
void startStdoutWriter();

// writeAll: the whole text with one write, after whatever the stream had
// buffered; with startStdoutWriter in force, text for stdout goes to the
// writer thread instead. flush matters only for an empty text.
void writeAll(std::FILE* f, const std::string& text, bool flush = false);

}  // namespace orvex
