// The disk image of a holder with the real engines: saved on a "save" command,
// restored by a fresh engine started with QUORVEL_RESTORE, and resumed with the
// same output as an uninterrupted run.
#include <sys/stat.h>

#include "snap_doc.h"

namespace {
using snapdoc::Engine;
using snapdoc::Output;
using snapdrv::Launch;

class SnapImage : public snapdoc::SnapDoc {
protected:
    // The launch of the last fresh run, which a restore repeats exactly.
    Launch same_launch() const {
        Launch l;
        l.argv = argv();
        l.env = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"FORCE_SOURCE_DATE", "1"}};
        return l;
    }
};

TEST_P(SnapImage, SavedHolderIsRestoredAndResumes) {
    ASSERT_EQ(fresh(), 0) << d->terminal();
    ASSERT_EQ(fresh(), 0) << d->terminal();
    Output reference = output();
    std::string img = d->image_path();
    ASSERT_TRUE(d->save(0, 0, img));
    auto status = d->wait_status(img);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->rfind("ok ", 0), 0u) << *status;

    d->end_holders();
    auto r = d->restore(same_launch(), img);
    ASSERT_TRUE(r.held) << r.exit_code << " " << r.result;
    ASSERT_EQ(resume(0), 0) << d->terminal();
    EXPECT_EQ(output(), reference);
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapImage,
                         testing::Values(Engine{"pdflatex", false}, Engine{"lualatex", false},
                                         Engine{"xelatex", true}),
                         snapdoc::name_of);

}  // namespace
