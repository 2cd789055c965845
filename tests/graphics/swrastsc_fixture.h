// The compositor tests' fixture: a bank of images by id on the checked
// memory object, the image callback that delivers them (and counts the
// requests), and a frame to render into.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "graphics/swrastsc.h"
#include "swrast_fixture.h"

struct swrastsctest_fixture : swrasttest_fixture {
  swrastsc sc{};
  std::map<u32, image*> bank;        // image id -> image
  std::map<u32, std::string> texts;  // image id -> text of a type-5 object
  std::vector<swrastscrequest> asked;
  image* frame = nullptr;

  static void deliver(void* ctx, swrastscrequest* req) {
    auto* t = static_cast<swrastsctest_fixture*>(ctx);
    t->asked.push_back(*req);
    if (req->type == SCTYPE_TEXT) {
      auto it = t->texts.find(req->imageid);
      if (it != t->texts.end()) {
        req->text = reinterpret_cast<const u8*>(it->second.data());
        req->textlen = static_cast<u32>(it->second.size());
        req->colour = 0x00FFFF00;
      }
      return;
    }
    auto it = t->bank.find(req->imageid);
    if (it != t->bank.end()) req->image = it->second;
  }

  void SetUp() override {
    swrasttest_fixture::SetUp();
    swrastsc_initmem(&sc, &m);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
  }
  void TearDown() override {
    swrastsc_free(&sc);
    swrasttest_fixture::TearDown();
  }
  void run(std::vector<u16> words) {
    words.push_back(0);
    swrastsc_run(&sc, words.data(), static_cast<u32>(words.size()));
  }
  // A new frame of w x h in fmt, cleared to colour, as the destination.
  image* newframe(u32 w, u32 h, u32 fmt, u32 colour) {
    frame = fill(w, h, fmt, colour);
    swrastsc_setdst(&sc, frame);
    return frame;
  }
  u32 at(u32 x, u32 y) { return swrasttest_get(frame, x, y); }
};
