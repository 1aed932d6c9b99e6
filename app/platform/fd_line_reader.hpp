// A LineReader over a pipe's read descriptor, for the platforms whose pipes
// have one (the terminal stand-in's and AppKit's): one thread reads and splits
// lines; each batch is handed to the main thread through the platform's post.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/platform/platform.hpp"

namespace tvx::app {

// keepAlive owns the descriptor fd (the pipe) and is held until reading ends;
// post queues work on the main thread and must stay usable while the reader
// exists.
std::unique_ptr<LineReader> readLinesFrom(std::shared_ptr<void> keepAlive, int fd,
                                          std::function<void(std::function<void()>)> post,
                                          std::function<void(const std::string&)> onLine);

}  // namespace tvx::app
