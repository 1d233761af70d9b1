#include "snapshot/feedback.h"

#include <string_view>

#include "common/watch.h"
#include "common/fingerprint.h"
#include "snapshot/state.h"

FingerprintMap feedback_digests(const SnapshotBuild& build) {
    PathSet names = build.known_feedback;
    if (std::optional<SnapshotState> state = read_state_json(build.state_path))
        names.insert(state->fbset.begin(), state->fbset.end());
    // Each \include writes one, also in a subfolder, where "every .aux of the
    // folder" does not look: without it a first build always ran a second pass.
    for (const std::string& file : build.includes) {
        std::string_view stem(file);
        if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".tex") stem.remove_suffix(4);
        names.insert(std::string(stem) + ".aux");
    }
    return hash_files(feedback_files(build.doc_dir, build.job_name, names));
}
