// orv-stream's pictures are the numbered pictures of liborv-sample-media
// (<orv/media/numbered_pictures.h>): the Host's are stamped with their frame
// number, the Player reads the stamp back.
#pragma once

#include "orv/media/numbered_pictures.h"

namespace orv::stream {

using media::draw_numbered;
using media::numbered_picture;
using media::Picture;
using media::PictureLedger;
using media::PicturePool;
using media::PictureRef;
using media::read_number;
using media::stamp_fits;

}  // namespace orv::stream
