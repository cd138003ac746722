#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "opforge/process/render_worker.hpp"

namespace opforge {
namespace {

TEST(RenderWorker, RendersEveryChunkInOrderBeforeFinishReturns) {
  std::string rendered;
  RenderWorker worker([&](std::string_view text) { rendered += text; });
  std::string sent;
  for (int i = 0; i < 20000; ++i) {  // enough to fill the queue many times over
    std::string chunk = std::to_string(i) + (i % 7 == 0 ? std::string(100, 'x') : "") + ",";
    sent += chunk;
    worker.submit(std::move(chunk));
  }
  worker.finish();
  EXPECT_EQ(rendered, sent);
  worker.finish();  // a second finish is harmless
}

TEST(RenderWorker, ARenderingFailureReachesTheReaderAndStopsRendering) {
  int rendered = 0;
  RenderWorker worker([&](std::string_view text) {
    if (text == "bad") throw std::runtime_error("display gone");
    ++rendered;
  });
  worker.submit("one");
  // The failure reaches whichever submit comes after the worker met it: on a
  // slow machine the very next one.
  EXPECT_THROW(
      {
        worker.submit("bad");
        worker.submit("never");
        for (int i = 0; i < 1000000; ++i) worker.submit("later");
      },
      std::runtime_error);
  EXPECT_THROW(worker.finish(), std::runtime_error);
  EXPECT_EQ(rendered, 1);
}

}  // namespace
}  // namespace opforge
