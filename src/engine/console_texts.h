// The console texts that are kept byte for byte although they read oddly.
//
// Users compare the tool's console output and results files across runs
// and versions, and scripts look for these lines (grep for "Done.", for
// "Invalid Set Chosen", for the banner's first line to tell a run's log
// from another tool's). So the wording, spelling, spacing and line ends
// below are frozen on purpose, the odd ones included:
//   - the banner's first line names the program the tool's output has
//     always carried ("Orvenda, V1.0"), not "tarvik", and not its version;
//   - the short usage text lists -v alone among the options;
//   - legacy spellings and phrasings: "unsufficient", "becaused",
//     "Crit Bands", "Set Chosen", "Noise suppressed output", the double
//     "!!", and "Warning:" on what are failures;
//   - the length clamps' warnings end without a line end (and the next
//     confirmation follows on the same line).
// Newer texts (the --help text, the refusals added later, the warnings on
// standard error) are written where they are used; these are not to be
// "fixed".
#pragma once

namespace tarvik {
namespace frozen {

// The start-up banner, nine lines.
constexpr const char* kBanner =
    "===================================================================\n"
    "Orvenda, V1.0\n"
    "-------------------------------------\n"
    "Energy gain per critical band, segmental SNR and log spectral\n"
    "distortion of an evaluated signal against its reference signal.\n"
    "This program is provided \"as is\", without warranty of any kind;\n"
    "its figures are meant for comparing processing stages, and the\n"
    "user alone is responsible for the conclusions drawn from them.\n"
    "===================================================================\n";

// The short usage text, shown after a refusal of the command line.
constexpr const char* kUsage =
    "Usage : tarvik  -i original_file  -o processed_file  -t results_file  -r Fs\n"
    "[-v VAD file]\n"
    "\n"
    "    -i original_file  - reference binary file\n"
    "    -o processed_file - evaluated binary file\n"
    "    -t results_file   - results text file\n"
    "    -r Fs             - sampling frequency [8000, 16000, 32000, 48000] in Hz\n\n"
    "    -v VAD_file       - VAD Flag binary file (One 16 Bits Flag per Frame)\n";

// The clamps of -f and -l (no line end) and of -w (%i: the limit).
constexpr const char* kFrameClamped =
    "Warning!!: l_frame has been set to its maximum allowed length of 4096 samples!";
constexpr const char* kWindowClamped =
    "Warning!!: l_fft has been set to its maximum allowed length of 4096 samples!";
constexpr const char* kWorstCaseMaximum =
    "Warning!!: Worst Case Computation Length Set to Maximum of %i Frames!\n";
constexpr const char* kWorstCaseMinimum =
    "Warning!!: Worst Case Computation Length Set to Minimum of %i Frames!\n";

// The end of the frame loop.
constexpr const char* kDone = "\n Done.\n\n";

// Inputs that end too early.
constexpr const char* kMissingReference =
    "Warning: execution terminated caused by missing data in the original signal file!";
constexpr const char* kMissingEvaluated =
    "Warning: execution terminated caused by missing data in the processed signal file!";
constexpr const char* kMissingVad =
    "Warning: execution terminated caused by missing data in the VAD file:\n";
constexpr const char* kMissingMask =
    "Warning: execution terminated caused by missing data in the mask file:\n"
    "         the mask file must have the same length as the Noise suppressed output!";

// The engine's set-up: a band set out of order (%6.1f: the two edges) or
// empty, and the raise of the window length (%d: the new length).
constexpr const char* kBadBandOrder =
    "Warning: execution ended due to Bad Order of Crit Bands (%6.1f, %6.1f)!";
constexpr const char* kNoBands = "Warning: execution terminated becaused No Critical Bands Defined!";
constexpr const char* kWindowRaised =
    "Warning!!: l_fft too short, (unsufficient frequency resolution)\n"
    "\t\tl_fft set to the length of %d samples\n\n";

// The refusal of -k (the value or the user's word follows).
constexpr const char* kInvalidSet = "Invalid Set Chosen: ";

}  // namespace frozen
}  // namespace tarvik
