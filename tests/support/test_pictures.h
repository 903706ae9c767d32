// The test suite's host pictures are the numbered pictures of
// liborv-sample-media (<orv/media/numbered_pictures.h>), as orv-stream's are:
// reference-counted I420 pictures stamped with their frame number, a pool, and
// the ledger that counts every retain and release of the engine.
//
// The handle of every record made here is a `Picture*`; the harness codecs
// rely on that.
#pragma once

#include "orv/media/numbered_pictures.h"

namespace orv::test {

using media::draw_numbered;
using media::numbered_picture;
using media::Picture;
using media::picture_of;
using media::PictureLedger;
using media::PicturePool;
using media::PictureRef;
using media::read_number;
using media::stamp_fits;

}  // namespace orv::test
