// The encode against the stand-in engine: the exact calls per output type,
// refused offers, merged runs, abort, result codes, disk checks, loading.
#include "drive_support.h"

#include "core/output_check.h"
#include "core/stringtable.h"
#include "platform/msgbox.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace kvtest;

namespace {

// How often a busy engine is polled depends on timing, so those entries are removed before call
// lists are compared. A poll with another result stays, such as the final Running()=-11.
std::vector<std::string> withoutBusyPolls(std::vector<std::string> calls) {
    std::vector<std::string> out;
    for (auto& c : calls)
        if (c != "Running()=0") out.push_back(c);
    return out;
}

// A copy of what the tests look at afterwards, since the dialog and its source are gone when
// runJob() returns.
struct RunOutcome {
    int result = 0;
    QString finalText;
    QString statusText;
    int bar = -1;
    bool otherGroupsDisabled = false;
    kv::EncodeSourceSettings settings{};
    int stops = 0, closes = 0;
};

// Runs one dialog over a fake source.
RunOutcome runJob(const std::function<void(kv::EncodeJob&)>& fill, FakeSource::Config config,
           std::function<void(kv::CEncodingDlg&)> during = nullptr, int duringAtMs = 200) {
    kv::CEncodingDlg dlg;
    fill(dlg.Job());
    auto source = std::make_unique<FakeSource>(config);
    // The dialog takes ownership of the source in the next step. The plain pointer stays usable
    // because the settings and counters are read before dlg goes out of scope.
    FakeSource* fake = source.get();
    dlg.UseSource(std::move(source));
    // The dialog is the timer's context object, so the action is dropped if the run is over and
    // the dialog destroyed before the time is up.
    if (during) QTimer::singleShot(duringAtMs, &dlg, [&] { during(dlg); });
    RunOutcome r;
    r.result = dlg.DoModal();
    // Type 0 reports in the video group, type 1 in the audio group, and the remaining types in the
    // system group. The progress bar of a group has the id just below that of its text.
    const int text = dlg.Job().outputType == 0 ? kv::IDC_ENC_VIDEO_TEXT
                     : dlg.Job().outputType == 1 ? kv::IDC_ENC_AUDIO_TEXT : kv::IDC_ENC_SYSTEM_TEXT;
    r.finalText = dlg.GetDlgItemText(text);
    r.statusText = dlg.GetDlgItemText(kv::IDC_ENC_STATUS);
    if (auto* b = dlg.Item<QProgressBar>(text - 1)) r.bar = b->value();
    r.otherGroupsDisabled = true;
    // The text of the running type must be enabled and the other two disabled. A single mismatch
    // either way clears the flag.
    for (int t : {kv::IDC_ENC_VIDEO_TEXT, kv::IDC_ENC_AUDIO_TEXT, kv::IDC_ENC_SYSTEM_TEXT})
        if ((t == text) != dlg.IsItemEnabled(t)) r.otherGroupsDisabled = false;
    r.settings = fake->settings;
    r.stops = fake->stops;
    r.closes = fake->closes;
    return r;
}

std::vector<std::string> videoParams(int type, int frameRateCode, int w, int h) {
    // The order counts as well as the values, because the whole call list is compared. Picture
    // size and frame rate code vary with the case, the other entries follow from the job that
    // fillJob() sets up.
    std::vector<std::string> v = {
        "SetPictureSize(" + std::to_string(w) + "," + std::to_string(h) + ")",
        "SetFrameRateCode(" + std::to_string(frameRateCode) + ")",
        "SetBitrate(1150000)",
        "SetQmatrix(1)",
        "SetGOP(15,15,3)",
        "SetVBV(327680,327679,16384,327679,311295)",
        "SetNoiseReduction(1)",
        "SetFilterType(2,3)",
        "SetColorMode(1)",
        "SetAspectRatioCode(12)",
        "SetMotionVectorAccuracy(1)",
        "SetColorControl(100,100,100)",
        "SetAudioNullByte(1)",
    };
    (void)type;
    return v;
}

void append(std::vector<std::string>& a, const std::vector<std::string>& b) { a.insert(a.end(), b.begin(), b.end()); }

}  // namespace

TEST(DriveCpuid, MmxFromTheProcessorWords) {
    struct Case { bool cpuid; uint32_t eax, edx; int mmx; };
    // Without the CPUID instruction the answer is 0 whatever the words say. Otherwise bit 23 of
    // edx is enough. When it is clear, family and model decide: 0x543 is family 5 model 4 and
    // counts, 0x533 is model 3 and does not.
    const Case cases[] = {
        {false, 0x00000543, 1u << 23, 0},   // no CPUID instruction: no MMX
        {true, 0x00000633, 1u << 23, 1},    // feature bit 23
        {true, 0x00000543, 0, 1},           // family 5 model 4
        {true, 0x00000533, 0, 0},           // family 5 model 3
        {true, 0x00000633, 0, 1},           // family 6 model 3
        {true, 0x00000613, 0, 0},           // family 6 model 1
        {true, 0x00000443, 0, 0},           // family 4
        {true, 0x00000F13, 1u << 23, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::IsMmxFromCpuid({c.cpuid, c.eax, c.edx}), c.mmx) << std::hex << c.eax;
    EXPECT_EQ(kv::IsMmxProcessor(), 1);   // every x86-64 processor has it
}

TEST(DriveLoadingThreaded, VersionTextsOfProgramAndEngine) {
    // A single digit after the point is padded on the right, so engine versions "2.1" and "2.10"
    // give the same text.
    EXPECT_EQ(kv::FormatEngineVersion("2.1"), "Version 2.10");
    EXPECT_EQ(kv::FormatEngineVersion("2.10"), "Version 2.10");
    {
        FakeEngineFolder engine("version 2.1\n");
        EXPECT_EQ(kv::GetEngineVersionString(1), "Version 2.10");
    }
    TempDir empty;
    kv::SetEngineFolder(empty.path());
    EXPECT_EQ(kv::GetEngineVersionString(1), "Unknown");
    kv::SetEngineFolder(std::string());
    // The real engines beside the program.
    EXPECT_EQ(kv::GetEngineVersionString(1), "Version 2.50");
    EXPECT_EQ(kv::GetEngineVersionString(0), "Version 2.50");
}

TEST(DriveLoadingThreaded, RealEnginesBindAllEntryPoints) {
    for (int mmx : {1, 0}) {
        void* module = kv::LoadEngine(mmx);
        ASSERT_NE(module, nullptr);
        // Looks for one run control export first. If it is absent the test is skipped instead of
        // failed, and the library is freed beforehand because GTEST_SKIP() returns from the test.
        if (dlsym(module, "VelaMpegStartEncode") == nullptr) {
            kv::FreeEngine(module);
            GTEST_SKIP() << "the engine's run control is not part of this build yet";
        }
        kv::EngineEntryPoints table;
        EXPECT_TRUE(kv::BindEngine(module, table));
        EXPECT_NE(table.Running, nullptr);
        kv::FreeEngine(module);
    }
}

TEST(DriveLoadingThreaded, LibraryWithoutOneExportOrNoLibraryEndsWith510) {
    TempDir out;
    {
        FakeEngineFolder engine(std::string(), /*complete=*/false);
        void* module = kv::LoadEngine(1);
        ASSERT_NE(module, nullptr);
        kv::EngineEntryPoints table;
        // Binding stops at the first name it cannot find. Pointers found up to then stay set in
        // the table and later ones stay null, so a table from a failed bind must not be used.
        EXPECT_FALSE(kv::BindEngine(module, table));
        EXPECT_NE(table.GetCurrentAudioFrame, nullptr);   // found before the missing one
        EXPECT_EQ(table.GetVersion, nullptr);            // not looked up after it
        kv::FreeEngine(module);
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("a.m1v")); }, {});
        // An engine that loads but cannot be bound gives the same result, 510, as a folder with no
        // engine at all.
        EXPECT_EQ(r.result, 510);
        EXPECT_TRUE(engine.calls().empty());   // the engine was not touched
        EXPECT_FALSE(kv::EngineLoadedForRun());
    }
    TempDir empty;
    kv::SetEngineFolder(empty.path());
    const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("a.m1v")); }, {});
    EXPECT_EQ(r.result, 510);
    kv::SetEngineFolder(std::string());
}

TEST(DriveSequenceThreaded, ExactCallsForEachOutputType) {
    struct Case { int type; int frameRateIndex; int frameRateCode; };
    const Case cases[] = {{0, 5, 4}, {1, 5, 4}, {2, 5, 4}, {3, 5, 4}, {4, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TempDir out;
        const std::string path = out.file("out.mpg");
        // One second of sound: 44100 samples x 2 channels x 2 bytes.
        const uint32_t B = 176400;
        FakeSource::Config config;
        // The last frame is an index, so 74 means 75 thirtieths, or 2.5 seconds, which matches the
        // B * 5 / 2 bytes of sound set below. The other types get 10 pictures.
        config.lastFrame = c.type == 1 ? 74 : 9;   // audio output counts thirtieths of a second
        config.blockBytes = c.type == 0 ? 0 : B;
        config.soundBytes = c.type == 1 ? B * 5 / 2 : B;
        // The fake engine is told to end after exactly what the run delivers: 10 pictures, 3 sound
        // blocks for 2.5 seconds, or 10 pictures and 1 block.
        FakeEngineFolder engine(c.type == 0 ? "end_after_video 10\n"
                                : c.type == 1 ? "end_after_audio 3\n"
                                              : "end_after_video 10\nend_after_audio 1\n");
        const RunOutcome r = runJob([&](kv::EncodeJob& j) {
            fillJob(j, c.type, path);
            j.frameRateIndex = c.frameRateIndex;
            // The list counts from 1 and the events from 0, so 1 and 5 become 0:5 and 4:5. Entry
            // 11 would be picture 10, past the last one, and is left out. Audio output takes no
            // such events.
            j.forcedIntra = {1, 5, 11};
        }, config);
        EXPECT_EQ(r.result, 500);
        EXPECT_EQ(r.finalText, "Done");
        EXPECT_EQ(r.statusText, "Now Closing...");
        EXPECT_EQ(r.bar, 1000);
        EXPECT_TRUE(r.otherGroupsDisabled);

        std::vector<std::string> want = {"InitParam()", "SetCallbackOnEnd(fn)", "SetCallbackOnDiskfull(fn)"};
        // Type 4 is the one case with 352 x 288 pictures, and it runs with frame rate code 3. The
        // flag further down is set for types 3 and 4.
        const int w = c.type == 4 ? 352 : 320, h = c.type == 4 ? 288 : 240;
        if (c.type == 0) {
            want.push_back("SetVideoFileName(" + path + ")");
            append(want, videoParams(c.type, c.frameRateCode, w, h));
            want.push_back("SetTimecode(0:1 0:5 4:5 10:2)");
        } else if (c.type == 1) {
            want.push_back("SetAudioFileName(" + path + ")");
            want.push_back("SetAudio(10,0,0,0)");
            want.push_back("SetTimecode(0:1 75:2)");
        } else {
            want.push_back("SetSystemFileName(" + path + ")");
            want.push_back(std::string("SetVCDflag(") + (c.type >= 3 ? "1" : "0") + ")");
            append(want, videoParams(c.type, c.frameRateCode, w, h));
            want.push_back("SetAudio(10,0,0,0)");
            want.push_back("SetTimecode(0:1 0:5 4:5 10:2)");
        }
        want.push_back("StartEncode()");
        // The second number in the log is the start of the block read as a little-endian 16-bit
        // value. It is worked out here from the position k * B, so a block sent twice or skipped
        // changes the list.
        if (c.type == 1) {
            for (int k = 0; k < 3; ++k)
                want.push_back("SetAudioData(176400," + std::to_string(pcmByte(0, k * B) | pcmByte(0, k * B + 1) << 8) + ",1000)=0");
        } else {
            // In a system run the sound block must be offered before the first picture.
            if (c.type != 0) want.push_back("SetAudioData(176400," + std::to_string(pcmByte(0, 0) | pcmByte(0, 1) << 8) + ",1000)=0");
            for (int f = 0; f < 10; ++f)
                want.push_back("SetVideoData(32x16," + std::to_string(f) + ",1000)=0");
        }
        want.push_back("End(0)");
        want.push_back("Running()=-11");
        // The complete sequence is compared, so an extra call, a missing one or a changed order
        // fails the test, with the busy polls as the sole exception.
        EXPECT_EQ(withoutBusyPolls(engine.calls()), want);

        // What the source was asked for.
        const uint32_t* s = r.settings.words;
        EXPECT_EQ(s[0], c.type == 1 ? 0u : 1u);
        EXPECT_EQ(s[1], c.type == 0 ? 0u : 1u);
        EXPECT_EQ(s[2], 1u);
        EXPECT_EQ(s[3], 10u);
        // The rate is handed over in units of 1/10000 picture per second: 250000 is 25 and 299700
        // is 29.97. Audio output asks for no picture rate.
        EXPECT_EQ(s[6], c.type == 1 ? 0u : (c.frameRateIndex == 4 ? 250000u : 299700u));
        EXPECT_EQ(s[28], c.type == 0 ? 0u : 44100u);
        EXPECT_EQ(s[29], c.type == 0 ? 0u : 4u);
        // Stop and close have to reach the source exactly once per run.
        EXPECT_EQ(r.stops, 1);
        EXPECT_EQ(r.closes, 1);
        if (c.type == 1) {   // whole blocks: the last one ends in zeros
            const std::string a = engine.audio();
            ASSERT_EQ(a.size(), 3u * B);
            // Checks every 997th byte, first over the 2.5 seconds of real sound and then over the
            // half second of zeros that fills the third block.
            for (uint64_t k = 0; k < B * 5 / 2; k += 997) ASSERT_EQ(static_cast<uint8_t>(a[k]), pcmByte(0, k));
            for (uint64_t k = B * 5 / 2; k < 3 * B; k += 997) ASSERT_EQ(a[k], 0);
        }
    }
}

TEST(DriveSequenceThreaded, ParameterTranslations) {
    struct Case {
        int frameRateIndex, quantMatrix, filterType, filterLevel, pelAspect, motion, tone, colourControl;
        const char* rate; const char* qm; const char* filter; const char* aspect; const char* mv;
        const char* mode; const char* colour;
    };
    // The job values are not passed on as they are. Motion 1 gives 0 and 0 gives 1. Filter type 2
    // sends level + 1, so 4 gives 5, while type 0 ignores its level 3 and sends 0. With colour
    // control off, the neutral 100,100,100 is sent.
    const Case cases[] = {
        {0, 2, 0, 3, 0, 1, 0, 1, "SetFrameRateCode(10)", "SetQmatrix(0)", "SetFilterType(1,0)",
         "SetAspectRatioCode(1)", "SetMotionVectorAccuracy(0)", "SetColorMode(0)", "SetColorControl(90,110,95)"},
        {1, 1, 1, 0, 2, 0, 1, 0, "SetFrameRateCode(15)", "SetQmatrix(2)", "SetFilterType(1,1)",
         "SetAspectRatioCode(6)", "SetMotionVectorAccuracy(1)", "SetColorMode(1)", "SetColorControl(100,100,100)"},
        {9, 0, 2, 4, 3, 0, 1, 0, "SetFrameRateCode(8)", "SetQmatrix(1)", "SetFilterType(2,5)",
         "SetAspectRatioCode(8)", "SetMotionVectorAccuracy(1)", "SetColorMode(1)", "SetColorControl(100,100,100)"},
        {2, 0, 2, 0, 4, 0, 1, 0, "SetFrameRateCode(1)", "SetQmatrix(1)", "SetFilterType(2,1)",
         "SetAspectRatioCode(3)", "SetMotionVectorAccuracy(1)", "SetColorMode(1)", "SetColorControl(100,100,100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDir out;
        FakeEngineFolder engine("end_after_video 10\n");
        const RunOutcome r = runJob([&](kv::EncodeJob& j) {
            fillJob(j, 0, out.file("v.m1v"));
            j.frameRateIndex = c.frameRateIndex;
            j.quantMatrix = c.quantMatrix;
            j.filterType = c.filterType;
            j.filterLevel = c.filterLevel;
            j.pelAspect = c.pelAspect;
            j.motionAccuracy = c.motion;
            j.colourTone = c.tone;
            j.colourControl = c.colourControl;
            // Both sizes are multiplied by 8192: 46 gives 376832 and 3 gives 24576. The call also
            // carries 376831, one less than the first, and 360447, which is 376831 - 16384.
            j.vbvKB = 46;
            j.secondVbvKB = 3;
        }, {});
        EXPECT_EQ(r.result, 500);
        const auto calls = engine.calls();
        // The part before the bracket selects the calls by name, and the result must be a list of
        // one. This catches a wrong value as well as a call made twice.
        for (const char* want : {c.rate, c.qm, c.filter, c.aspect, c.mv, c.mode, c.colour,
                                 "SetVBV(376832,376831,24576,376831,360447)"})
            EXPECT_EQ(callsNamed(calls, std::string(want).substr(0, std::string(want).find('('))),
                      std::vector<std::string>{want});
    }
    // Audio codes: bit rate, frequency and mode.
    struct A { int bitrate, rate, channels; const char* want; };
    // The indexes go through tables. Rate index 0, 1, 2 gives 2, 0, 1, channel index 0 gives 3 and
    // 1 gives 0, and bit rate index 0, 1, 4, 5 gives 4, 6, 11, 14.
    const A audio[] = {{0, 0, 0, "SetAudio(4,2,3,0)"}, {5, 2, 1, "SetAudio(14,1,0,0)"},
                       {1, 1, 0, "SetAudio(6,0,3,0)"}, {4, 1, 1, "SetAudio(11,0,0,0)"}};
    for (const A& a : audio) {
        TempDir out;
        FakeEngineFolder engine("end_after_audio 1\n");
        FakeSource::Config config;
        // Index 29 means 30 thirtieths, one second of sound, which goes with the single block of 4
        // bytes.
        config.lastFrame = 29;
        config.blockBytes = 4;
        config.soundBytes = 4;
        const RunOutcome r = runJob([&](kv::EncodeJob& j) {
            fillJob(j, 1, out.file("a.mp2"));
            j.audioBitrateIndex = a.bitrate;
            j.sampleRateIndex = a.rate;
            j.channelIndex = a.channels;
        }, config);
        EXPECT_EQ(r.result, 500);
        EXPECT_EQ(callsNamed(engine.calls(), "SetAudio("), std::vector<std::string>{a.want});
    }
}

TEST(DriveSequenceThreaded, ForcedIntraEventsByRate) {
    struct Case { int frameRateIndex; std::vector<uint32_t> list; int merge; const char* want; };
    // In the first row 1, 5 and 10 become 0, 4 and 9, and 11 and 40 lie past the end. At 10 fps 5
    // and 8 fit 3N+2 and are sent without subtracting 1, while 2 has N = 0 and 6 and 9 do not fit.
    // At 15 fps 3, 7 and 9 pass in the same way.
    const Case cases[] = {
        {5, {1, 5, 10, 11, 40}, 0, "SetTimecode(0:1 0:5 4:5 9:5 10:2)"},
        // 10 fps: the run's frames in 29.97 units, 3N+2 (N > 0) only.
        {0, {2, 5, 6, 8, 9}, 0, "SetTimecode(0:1 5:5 8:5 10:2)"},
        // 15 fps: 2N+1 (N > 0) only.
        {1, {1, 3, 4, 7, 9, 12}, 0, "SetTimecode(0:1 3:5 7:5 9:5 10:2)"},
        // A merged run ends one past the merged total.
        {5, {3}, 1, "SetTimecode(0:1 2:5 501:2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        TempDir out;
        FakeEngineFolder engine("end_after_video 10\n");
        const RunOutcome r = runJob([&](kv::EncodeJob& j) {
            fillJob(j, 0, out.file("v.m1v"));
            j.frameRateIndex = c.frameRateIndex;
            j.forcedIntra = c.list;
            // The end event comes from the merged total, 500 + 1, and not from the ten pictures of
            // this project.
            if (c.merge) {
                j.merge = 1;
                j.batchMode = 1;
                j.batchIndex = 1;
                j.batchTotal = 1;
                j.mergedFrameTotal = 500;
            }
        }, {});
        EXPECT_EQ(r.result, 500);
        EXPECT_EQ(callsNamed(engine.calls(), "SetTimecode"), std::vector<std::string>{c.want});
    }
}

TEST(DriveFeedThreaded, RefusedPicturesAreOfferedAgain) {
    TempDir out;
    FakeEngineFolder engine("refuse_video 1,2,5\nend_after_video 10\n");
    const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, {});
    EXPECT_EQ(r.result, 500);
    const auto offers = callsNamed(engine.calls(), "SetVideoData");
    std::vector<std::string> want;
    // The refusal numbers count offers from 0, repeats included. Picture 1 is offers 1, 2 and 3,
    // with the first two refused. Picture 2 is offer 4, and picture 3 is offer 5, refused, and
    // then 6. No picture may be lost or sent out of order.
    for (int f = 0; f < 10; ++f) {
        const std::string base = "SetVideoData(32x16," + std::to_string(f) + ",1000)=";
        if (f == 1) { want.push_back(base + "1"); want.push_back(base + "1"); }
        if (f == 3) want.push_back(base + "1");
        want.push_back(base + "0");
    }
    EXPECT_EQ(offers, want);
}

TEST(DriveFeedThreaded, SystemRefusedSoundWaitsForTheNextPPictures) {
    for (int rateIndex : {5, 4, 6, 0}) {   // 29.97, 25, 30, 10 fps: P = 29, 25, 30, 29
        SCOPED_TRACE(rateIndex);
        // P is the number of pictures that must be fed before a refused sound block is tried
        // again, about one second's worth: 25 at 25 fps, 30 at 30 fps, and 29 both at 29.97 and at
        // 10 fps.
        const int P = rateIndex == 4 ? 25 : rateIndex == 6 ? 30 : 29;
        TempDir out;
        FakeEngineFolder engine("refuse_audio 1\nend_after_video 80\nend_after_audio 3\n");
        FakeSource::Config config;
        config.lastFrame = 79;
        config.blockBytes = 4;
        config.soundBytes = 12;
        const RunOutcome r = runJob([&](kv::EncodeJob& j) {
            fillJob(j, 2, out.file("s.mpg"));
            j.frameRateIndex = rateIndex;
            j.sampleRateIndex = 0;   // the stand-in's block: 4 bytes would need rate 1: not used
        }, config);
        EXPECT_EQ(r.result, 500);
        const auto calls = engine.calls();
        // Find the refused audio offer and count the pictures before the next one.
        int refused = -1, again = -1;
        // A logged offer that ends in 1 was refused. The loop notes the first refused sound offer
        // and the first sound offer after it, whatever its result.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind("SetAudioData", 0) != 0) continue;
            if (refused < 0 && calls[i].back() == '1') refused = static_cast<int>(i);
            else if (refused >= 0 && again < 0) again = static_cast<int>(i);
        }
        ASSERT_GE(refused, 0);
        ASSERT_GT(again, refused);
        int pictures = 0;
        for (int i = refused; i < again; ++i) pictures += calls[i].rfind("SetVideoData", 0) == 0;
        EXPECT_EQ(pictures, P);
        // The refusal of sound must not cost any picture: all 80 are still offered, once each.
        EXPECT_EQ(callsNamed(calls, "SetVideoData").size(), 80u);
    }
}

TEST(DriveFeedThreaded, SystemRunEndsOnlyWhenBothKindsRanOut) {
    // Sound longer than the pictures, then pictures longer than the sound.
    for (int soundBlocks : {5, 1}) {
        TempDir out;
        // The engine ends once it has had both amounts. With 5 sound blocks to 3 pictures, and
        // then 1 to 3, the feed loop must go on with one kind after the other has run out, or the
        // counts below fall short.
        FakeEngineFolder engine("end_after_video 3\nend_after_audio " + std::to_string(soundBlocks) + "\n");
        FakeSource::Config config;
        config.lastFrame = 2;
        config.blockBytes = 4;
        config.soundBytes = 4u * static_cast<unsigned>(soundBlocks);
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 2, out.file("s.mpg")); }, config);
        EXPECT_EQ(r.result, 500);
        const auto calls = engine.calls();
        EXPECT_EQ(callsNamed(calls, "SetVideoData").size(), 3u);
        EXPECT_EQ(callsNamed(calls, "SetAudioData").size(), static_cast<size_t>(soundBlocks));
    }
}

namespace {

// Runs one merged audio-only batch of projects with the given sound lengths;
// returns the results.
std::vector<int> runMergedAudio(FakeEngineFolder& engine, const std::vector<uint64_t>& sounds, uint32_t B,
                                const std::string& out) {
    std::vector<int> results;
    // Sound that did not fill a block passes from project to project. It is put into the next job
    // before DoModal() and taken out of the job again afterwards. Losing it would shift the later
    // sound.
    std::shared_ptr<std::vector<uint8_t>> carry;
    uint32_t carryBytes = 0;
    uint32_t total = 0;
    std::vector<int> lasts;
    for (uint64_t s : sounds) {
        // 2.5 seconds gives B * 5 / 2 * 30 / B = 75 thirtieths, so the last index of that project
        // is 74.
        const int frames = static_cast<int>(s * 30 / B);   // thirtieths of a second
        lasts.push_back(frames - 1);
        total += static_cast<uint32_t>(frames);
    }
    for (size_t p = 0; p < sounds.size(); ++p) {
        FakeSource::Config config;
        config.project = static_cast<int>(p) + 1;
        config.lastFrame = lasts[p];
        config.blockBytes = B;
        config.soundBytes = sounds[p];
        kv::CEncodingDlg dlg;
        kv::EncodeJob& j = dlg.Job();
        fillJob(j, 1, out);
        j.batchMode = 1;
        j.merge = 1;
        j.batchIndex = static_cast<uint32_t>(p) + 1;
        j.batchTotal = static_cast<uint32_t>(sounds.size());
        // The merged total is likewise given as a last index: 75 + 45 thirtieths give 119.
        j.mergedFrameTotal = total - 1;
        j.carryBlock = carry;
        j.carryBytes = carryBytes;
        dlg.UseSource(std::make_unique<FakeSource>(config));
        results.push_back(dlg.DoModal());
        carry = j.carryBlock;
        carryBytes = j.carryBytes;
        // The engine must stay loaded between the projects of a merged run and be freed after the
        // last one.
        EXPECT_EQ(kv::EngineLoadedForRun(), p + 1 < sounds.size());
    }
    (void)engine;
    return results;
}

std::string expectedMergedSound(const std::vector<uint64_t>& sounds, uint32_t B) {
    std::string s;
    for (size_t p = 0; p < sounds.size(); ++p)
        for (uint64_t k = 0; k < sounds[p]; ++k) s.push_back(static_cast<char>(pcmByte(static_cast<int>(p) + 1, k)));
    // Rounds the length up to whole blocks and fills with zeros. Three times 0.4 seconds is 1.2
    // blocks, which becomes 2.
    s.resize((s.size() + B - 1) / B * B, '\0');
    return s;
}

}  // namespace

TEST(DriveMergeThreaded, HalfSecondsJoinIntoWholeBlocks) {
    const uint32_t B = 176400;   // one second at 44100 Hz stereo
    struct Case { std::vector<uint64_t> sounds; size_t blocks; };
    const Case cases[] = {
        {{B * 5 / 2, B * 3 / 2}, 4},              // 2.5 s + 1.5 s: four whole blocks
        {{B * 2 / 5, B * 2 / 5, B * 2 / 5}, 2},   // three times 0.4 s: 0.8 + 0.2, then 0.2 + zeros
        {{B, B * 3 / 2}, 3},                      // no carry, then a half block padded at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        TempDir out;
        FakeEngineFolder engine("end_after_audio " + std::to_string(c.blocks) + "\n");
        const auto results = runMergedAudio(engine, c.sounds, B, out.file("m.mp2"));
        for (int r : results) EXPECT_EQ(r, 500);
        const auto calls = engine.calls();
        // The whole batch is one encode for the engine: parameters, start and end appear once,
        // however many projects feed it.
        EXPECT_EQ(callsNamed(calls, "InitParam").size(), 1u);
        EXPECT_EQ(callsNamed(calls, "StartEncode").size(), 1u);
        EXPECT_EQ(callsNamed(calls, "SetAudioData").size(), c.blocks);
        EXPECT_EQ(callsNamed(calls, "End"), std::vector<std::string>{"End(0)"});
        const std::string got = engine.audio();
        const std::string want = expectedMergedSound(c.sounds, B);
        ASSERT_EQ(got.size(), c.blocks * B);
        // A plain comparison keeps a failure from printing both strings, which are between 352,800
        // and 705,600 bytes long.
        EXPECT_TRUE(got == want);
    }
}

TEST(DriveMergeThreaded, LaterProjectFailingEndsTheRunAndFreesTheEngine) {
    const uint32_t B = 176400;
    TempDir out;
    // 100 blocks are more than the batch delivers, so the engine cannot end by itself and has to
    // be aborted.
    FakeEngineFolder engine("end_after_audio 100\n");
    std::shared_ptr<std::vector<uint8_t>> carry;
    uint32_t carryBytes = 0;
    for (int p = 1; p <= 2; ++p) {
        FakeSource::Config config;
        config.project = p;
        config.lastFrame = 59;
        config.blockBytes = B;
        config.soundBytes = 2 * B;
        // The second of three projects fails to open. Its code 19 comes out as 503, and although
        // the first project has already succeeded, the running engine is aborted, ended with -1
        // and freed.
        if (p == 2) config.openResult = 19;
        kv::CEncodingDlg dlg;
        fillJob(dlg.Job(), 1, out.file("m.mp2"));
        dlg.Job().batchMode = dlg.Job().merge = 1;
        dlg.Job().batchIndex = static_cast<uint32_t>(p);
        dlg.Job().batchTotal = 3;
        dlg.Job().carryBlock = carry;
        dlg.Job().carryBytes = carryBytes;
        dlg.UseSource(std::make_unique<FakeSource>(config));
        EXPECT_EQ(dlg.DoModal(), p == 1 ? 500 : 503);
        carry = dlg.Job().carryBlock;
        carryBytes = dlg.Job().carryBytes;
    }
    EXPECT_FALSE(kv::EngineLoadedForRun());
    const auto calls = withoutBusyPolls(engine.calls());
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"SetAbortFlag()", "End(-1)", "Running()=-11"}));
}

TEST(DriveResultThreaded, AbortGives501) {
    PlentyOfDisk disk;
    TempDir out;
    FakeEngineFolder engine("end_after_video 100000000\n");
    FakeSource::Config config;
    // Ten million pictures, so that the run cannot finish before the click. At 1150 kbit/s the
    // size estimate for them is about 48 GB, which is why the disk check matters here.
    config.lastFrame = 10000000;
    const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, config,
                         [](kv::CEncodingDlg& dlg) { dlg.Item<QPushButton>(kv::IDCANCEL)->click(); });
    EXPECT_EQ(r.result, 501);
    EXPECT_EQ(r.finalText, "Abort");
    EXPECT_LT(r.bar, 1000);   // an aborted run's bar stays where it was
    const auto calls = withoutBusyPolls(engine.calls());
    // Checked before the last three entries are taken, because calls.end() - 3 would be invalid on
    // a shorter list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"SetAbortFlag()", "End(-1)", "Running()=-11"}));
}

TEST(DriveResultThreaded, AbortClosesTheDialogSoonAtEveryMoment) {
    using Clock = std::chrono::steady_clock;
    PlentyOfDisk disk;
    struct Case { const char* moment; const char* behaviour; int lastFrame; int type; int clickAtMs; };
    // The moments differ in what the dialog is busy with. A last frame of 10000000 keeps it in the
    // feed loop. With 4, the five pictures are long delivered after 300 ms and it is waiting for
    // an engine that does not end.
    const Case cases[] = {
        {"as the run starts", "end_after_video 100000000\n", 10000000, 0, 0},
        {"while pictures are taken", "end_after_video 100000000\n", 10000000, 2, 200},
        {"while the engine takes nothing", "end_after_video 100000000\nrefuse_video_from 3\n", 10000000, 2, 300},
        {"after the feed loop, the engine never ending", "end_after_video 100000000\n", 4, 0, 300},
        {"after the feed loop, the engine slow to stop", "end_after_video 100000000\nabort_delay_ms 4000\n", 4, 2, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        TempDir out;
        FakeEngineFolder engine(c.behaviour);
        FakeSource::Config config;
        config.lastFrame = c.lastFrame;
        // System output needs sound as well: two blocks of one second each.
        if (c.type == 2) config.blockBytes = 44100 * 4, config.soundBytes = 44100 * 4 * 2;
        Clock::time_point clicked{};
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, c.type, out.file("o.mpg")); }, config,
                                    [&](kv::CEncodingDlg& dlg) {
                                        // The time runs from the click until runJob() has
                                        // returned, so it includes stopping the engine and closing
                                        // the dialog. In the last case the engine alone takes 4
                                        // seconds to react.
                                        clicked = Clock::now();
                                        dlg.Item<QPushButton>(kv::IDCANCEL)->click();
                                    },
                                    c.clickAtMs);
        const double seconds = std::chrono::duration<double>(Clock::now() - clicked).count();
        EXPECT_EQ(r.result, 501);
        EXPECT_EQ(r.finalText, "Abort");
        EXPECT_LT(seconds, 8.0);   // a hang guard: the engine gets a few seconds to stop
        // One abort request is enough, even when the engine is slow to answer it.
        EXPECT_EQ(callsNamed(engine.calls(), "SetAbortFlag").size(), 1u);
    }
    // The slow engine was left loaded; the next encode waits for it to stop,
    // frees it and runs with its own engine.
    TempDir out;
    FakeEngineFolder engine("end_after_video 10\n");
    const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, FakeSource::Config{});
    EXPECT_EQ(r.result, 500);
    EXPECT_FALSE(kv::EngineLoadedForRun());
}

TEST(DriveResultThreaded, EngineResultsMapToResultCodes) {
    struct Case { int engine; int result; };
    // Codes 0 and -1 both count as success. -7, -9 and -10 have results of their own, and -3 and
    // -5 stand for the codes that end as the general failure 502.
    const Case cases[] = {{0, 500}, {-7, 505}, {-9, 504}, {-10, 506}, {-3, 502}, {-5, 502}, {-1, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        PlentyOfDisk disk;
        TempDir out;
        FakeEngineFolder engine("end_at_start " + std::to_string(c.engine) + "\n");
        FakeSource::Config config;
        // Far more pictures than can be fed in the time, so the engine ends while the dialog is
        // still feeding and its result has to decide the outcome.
        config.lastFrame = 100000;
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, config);
        EXPECT_EQ(r.result, c.result);
        EXPECT_FALSE(kv::EngineLoadedForRun());
    }
    // A refused start, and an error that an abort does not hide.
    {
        TempDir out;
        FakeEngineFolder engine("start_result -11\n");
        // The engine refuses to start. The run must end with 502 and must still free the library
        // it had loaded.
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, {});
        EXPECT_EQ(r.result, 502);
        EXPECT_FALSE(kv::EngineLoadedForRun());
    }
}

TEST(DriveResultThreaded, SourceResultsMapToResultCodes) {
    struct Case { int open, start, failError, result; bool engineUsed; };
    // Known codes are translated, for example 1002 to 508, whether they come from opening or from
    // starting. 1006 is passed through unchanged. A failing frame gives 512 for error 9 and 502
    // for error 10.
    const Case cases[] = {
        {19, 0, 0, 503, false}, {1001, 0, 0, 505, false}, {1002, 0, 0, 508, false},
        {1003, 0, 0, 507, false}, {1004, 0, 0, 509, false}, {1006, 0, 0, 1006, false},
        {0, 1002, 0, 508, false}, {0, 1005, 0, 511, false},
        {0, 0, 9, 512, true}, {0, 0, 10, 502, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        TempDir out;
        FakeEngineFolder engine("end_after_video 1000\n");
        FakeSource::Config config;
        config.openResult = c.open;
        config.startResult = c.start;
        if (c.failError) {
            // Frames 0, 1 and 2 succeed before frame 3 fails, which is why exactly three pictures
            // must reach the engine.
            config.failFrameAt = 3;
            config.failError = c.failError;
        }
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); }, config);
        EXPECT_EQ(r.result, c.result);
        const auto calls = engine.calls();
        // A source that fails to open or start ends the run before the engine gets its first call,
        // so the log must be empty. After a failing frame the engine is running and has to be
        // aborted.
        EXPECT_EQ(!calls.empty(), c.engineUsed);
        if (c.engineUsed) {
            EXPECT_EQ(callsNamed(calls, "SetVideoData").size(), 3u);
            EXPECT_EQ(callsNamed(calls, "SetAbortFlag").size(), 1u);
        }
    }
}

namespace {

// A global, because fakeFree() is installed as a plain function pointer and cannot capture a
// variable.
uint64_t g_free = 0;
bool fakeFree(const std::string&, uint64_t& bytes) {
    bytes = g_free;
    return true;
}

// Answers message boxes from a list and keeps the requests. The hook holds this object's address,
// so a recorder must stay where it was built, and its destructor puts the earlier hook back.
struct BoxRecorder {
    std::vector<kv::MessageBoxRequest> boxes;
    std::vector<int> answers;
    kv::MessageBoxHook old;
    BoxRecorder() {
        old = kv::SetMessageBoxHook([this](const kv::MessageBoxRequest& r) {
            boxes.push_back(r);
            const size_t i = boxes.size() - 1;
            // Box number i gets answer number i. Once the list is used up the answer is IDCANCEL,
            // so an unexpected extra box ends a retry loop instead of feeding it.
            return i < answers.size() ? answers[i] : kv::IDCANCEL;
        });
    }
    ~BoxRecorder() { kv::SetMessageBoxHook(old); }
};

}  // namespace

TEST(DriveDiskSpaceThreaded, EstimateAndQuestion) {
    // Starts from the default functions and replaces just the free space query. It is static, so
    // the pointer handed over below stays valid until the seam is reset at the end of the test.
    static OutputCheckSeam seam = defaultOutputCheckSeam();
    seam.freeSpace = &fakeFree;
    SetOutputCheckSeam(&seam);
    g_free = 99;
    // (L + 1) x kbit/s x 10^7 / (F x 8), and the other types' forms.
    struct Case { int type; int last; const char* needed; };
    // Results are rounded down: the first is 1,438,938.9. Audio divides by 240, which is 30
    // thirtieths x 8 bits. 1342000 is 1150000 of video plus 192000 of sound, and type 3 uses
    // 1411200 bits, or 176400 bytes, per second.
    const Case cases[] = {
        {0, 299, "1,438,938"},            // 300 x 1150 x 10^7 / (299700 x 8)
        {1, 299, "240,000"},              // 300 x 192 x 1000 / 240
        {2, 299, "1,679,179"},            // 300 x 1342000 x 10^4 / (299700 x 8)
        {3, 299, "1,765,765"},            // 300 x 1411200 x 10^4 / (299700 x 8)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TempDir out;
        FakeEngineFolder engine;
        BoxRecorder boxes;
        boxes.answers = {kv::IDABORT};
        FakeSource::Config config;
        config.lastFrame = c.last;
        config.blockBytes = 4;
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, c.type, out.file("o")); }, config);
        EXPECT_EQ(r.result, 504);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text.toStdString(),
                  kv::FormatString(3311, {QStringLiteral("99"), QString::fromLatin1(c.needed)}).toStdString());
        EXPECT_EQ(boxes.boxes[0].caption, kv::LoadString(503));
        EXPECT_EQ(boxes.boxes[0].type, kv::MB_ABORTRETRYIGNORE | kv::MB_ICONINFORMATION);
        // The question comes before the engine is touched, so Abort leaves nothing to undo.
        EXPECT_TRUE(engine.calls().empty());
    }
    // Retry asks again; Ignore goes on; in a batch no question and 504.
    {
        TempDir out;
        FakeEngineFolder engine("end_after_video 10\n");
        BoxRecorder boxes;
        // The free space is still 99 after Retry, so the same question comes a second time. Ignore
        // then lets the encode run to its normal end.
        boxes.answers = {kv::IDRETRY, kv::IDIGNORE};
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("o")); }, {});
        EXPECT_EQ(r.result, 500);
        EXPECT_EQ(boxes.boxes.size(), 2u);
    }
    {
        TempDir out;
        FakeEngineFolder engine;
        BoxRecorder boxes;
        // A batch may not stop for a question, so too little space gives 504 at once, without a
        // box and without an engine call.
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("o")); j.batchMode = 1; }, {});
        EXPECT_EQ(r.result, 504);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_TRUE(engine.calls().empty());
    }
    // 2^40 bytes is far above the estimate, so neither a box nor an error may appear.
    g_free = 1ull << 40;
    {
        TempDir out;
        FakeEngineFolder engine("end_after_video 10\n");
        BoxRecorder boxes;
        EXPECT_EQ(runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("o")); }, {}).result, 500);
        EXPECT_TRUE(boxes.boxes.empty());
    }
    SetOutputCheckSeam(nullptr);
}

TEST(DriveDiskFullThreaded, QuestionOnTheEngineThreadOrGiveUpInABatch) {
    struct Case { int batch; int answer; int result; const char* logged; size_t boxes; };
    // The callback tells the engine 0 to go on and 1 to give up. In the batch row IDRETRY is ready
    // as an answer but must not be asked for: no box appears and the engine is told 1.
    const Case cases[] = {{0, kv::IDRETRY, 500, "DiskFullAnswer(0)", 1},
                          {0, kv::IDCANCEL, 504, "DiskFullAnswer(1)", 1},
                          {1, kv::IDRETRY, 504, "DiskFullAnswer(1)", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        TempDir out;
        FakeEngineFolder engine("diskfull_at_video 3\nend_after_video 10\n");
        BoxRecorder boxes;
        boxes.answers = {c.answer};
        const RunOutcome r = runJob([&](kv::EncodeJob& j) { fillJob(j, 0, out.file("v.m1v")); j.batchMode = c.batch; }, {});
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(callsNamed(engine.calls(), "DiskFullAnswer"), std::vector<std::string>{c.logged});
        // Asserted, since the next checks read the first recorded box.
        ASSERT_EQ(boxes.boxes.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes.boxes[0].text, kv::LoadString(3312));
            EXPECT_EQ(boxes.boxes[0].type, kv::MB_RETRYCANCEL | kv::MB_ICONINFORMATION);
        }
    }
}

TEST(DrivePad, AudioFileIsPaddedNeverShortened) {
    TempDir dir;
    struct Case { size_t size; uint32_t blocks; int kbps; size_t after; int result; };
    // The wanted length is blocks x bit rate / 240, so 1000 bytes grow to 1600. It is a lower
    // limit: a file of 5000 bytes keeps its length and still counts as success.
    const Case cases[] = {
        {1000, 2, 192, 1600, 1},   // 2 x 192000 / 240 bytes
        {5000, 2, 192, 5000, 1},   // already longer: untouched
        {0, 0, 192, 0, 1},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("a.mp2");
        writeWholeFile(path, std::string(c.size, 'x'));
        EXPECT_EQ(kv::PadAudioFile(path, c.blocks, c.kbps), c.result);
        const std::string got = readWholeFile(path);
        ASSERT_EQ(got.size(), c.after);
        // The old content must be untouched and whatever follows it must be zero. When nothing was
        // added the second search finds nothing either, so both checks also hold for the longer
        // file.
        EXPECT_EQ(got.substr(0, c.size), std::string(c.size, 'x'));
        EXPECT_EQ(got.find_first_not_of('\0', c.size), std::string::npos);
    }
    // A file that is not there is the failing case and returns 0.
    EXPECT_EQ(kv::PadAudioFile(dir.file("missing.mp2"), 2, 192), 0);
}

TEST(DriveMergeThreaded, SystemRunJoinsSoundAndMakesUpOwedBlocksWithSilence) {
    // 2.5 s + 1.5 s of sound beside 75 + 45 pictures: four joined blocks, and
    // one silent block for the block the first project read but carried.
    const uint32_t B = 176400;
    const std::vector<uint64_t> sounds = {B * 5 / 2, B * 3 / 2};
    const int frames[2] = {75, 45};
    TempDir out;
    // Five sound blocks, one more than the four that the sound fills. Without the silent block the
    // engine would go on waiting for sound.
    FakeEngineFolder engine("end_after_video 120\nend_after_audio 5\n");
    std::shared_ptr<std::vector<uint8_t>> carry;
    uint32_t carryBytes = 0;
    for (int p = 0; p < 2; ++p) {
        FakeSource::Config config;
        config.project = p + 1;
        config.lastFrame = frames[p] - 1;
        config.blockBytes = B;
        config.soundBytes = sounds[static_cast<size_t>(p)];
        kv::CEncodingDlg dlg;
        kv::EncodeJob& j = dlg.Job();
        fillJob(j, 2, out.file("m.mpg"));
        j.batchMode = j.merge = 1;
        j.batchIndex = static_cast<uint32_t>(p) + 1;
        j.batchTotal = 2;
        // The last index of the joined run: 75 + 45 pictures, less 1.
        j.mergedFrameTotal = 119;
        j.carryBlock = carry;
        j.carryBytes = carryBytes;
        dlg.UseSource(std::make_unique<FakeSource>(config));
        EXPECT_EQ(dlg.DoModal(), 500);
        // The first project sends two whole blocks and hands on half a block. With its own 1.5
        // seconds the second project then fills two more.
        carry = j.carryBlock;
        carryBytes = j.carryBytes;
    }
    const auto calls = engine.calls();
    EXPECT_EQ(callsNamed(calls, "SetVideoData").size(), 120u);
    EXPECT_EQ(callsNamed(calls, "SetAudioData").size(), 5u);
    std::string want = expectedMergedSound(sounds, B);
    // The silent block follows the joined sound, so the expected data is four blocks of sound and
    // then one block of zeros.
    want.append(B, '\0');
    EXPECT_TRUE(engine.audio() == want);
    EXPECT_FALSE(kv::EngineLoadedForRun());
}
