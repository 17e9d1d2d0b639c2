// The Python module `tarvik`: the engine's figures from arrays of 16-bit
// samples.
//
//   import tarvik
//   r = tarvik.compare(reference, evaluated, 16000, vad=flags)
//   r.seg_snr, r.lsd_bin, r.lsd_band, r.bands, r.band_array
//   r.condensed_line(), r.band_report(words)   # the results file's texts
//
//   s = tarvik.Stream(16000)                   # block form, constant memory
//   for ref, ev in blocks: s.add(ref, ev)
//   r = s.finish()
//
// Every signal, VAD and mask input is a 1-D buffer of int16 values (a NumPy
// array or anything else the buffer protocol gives as int16). Other element
// types are refused, never converted: a float signal has no one 16-bit form.
// The engine runs with the GIL released, so threads can compare several
// pairs at once; the caller's buffers are held (or copied, when strided or
// byte-swapped) before it is released.
//
// This file holds the bindings alone; the module's jobs are each in a file of
// their own: inputs.h (the buffers and file names taken), settings.h (the
// keyword arguments as the library's Settings, the delay asked), result.h
// (what a comparison gives back, in its Python forms) and compare.h
// (compare() and compare_files() on the files layer's run of a pair,
// Stream on the library's block form).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "note.h"
#include "result.h"
#include "settings.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace py = pybind11;

using tarvik_python::band_array;
using tarvik_python::compare;
using tarvik_python::compare_files;
using tarvik_python::delay_fields;
using tarvik_python::frame_array;
using tarvik_python::make_settings;
using tarvik_python::measured;
using tarvik_python::Note;
using tarvik_python::note_kind;
using tarvik_python::PyStream;
using tarvik_python::record_fields;
using tarvik_python::Result;

namespace {

// Goes through Python's own str() so that a repr shows floats as Python does: 0.1 gives "0.1"
// where std::to_string would give "0.100000", and a missing figure gives "nan". It creates Python
// objects, so the GIL must be held.
std::string float_text(double value) { return py::str(py::float_(value)); }

}  // namespace

// Runs at the import of the module. The name given here must match the extension's file name,
// since Python looks for an init function called after it. The order below matters: the exception
// and the NumPy record type come first, then Band, Note and Setup, then Result, which hands those
// out, then the functions that return a Result. pybind11 writes signatures into the docstrings at
// the moment of binding, so a type bound later would appear there under its C++ name.
PYBIND11_MODULE(tarvik, m) {
  m.doc() =
      "Energy gain per critical band, level-weighted segmental SNR and log spectral\n"
      "distortion of an evaluated signal against its reference signal, from int16\n"
      "arrays: the same figures, to the last digit, as the tarvik command line.";
  m.attr("__version__") = tarvik::version();
  // The flags are handed out as plain Python ints, so a caller joins them with | and the sum comes
  // back through the integer check of make_settings() like any other setting. A bound enum type
  // would need its own conversion on the way in.
  m.attr("BAND_ENERGIES") = static_cast<int>(tarvik::kBandEnergies);
  m.attr("SEGMENTAL_SNR") = static_cast<int>(tarvik::kSegmentalSnr);
  m.attr("SPECTRAL_DISTORTION") = static_cast<int>(tarvik::kSpectralDistortion);
  m.attr("ALL_FIGURES") = static_cast<int>(tarvik::kAllFigures);

  // With ValueError as the base, one except ValueError catches both the engine's refusals and the
  // argument errors thrown as py::value_error in settings.cc, while except tarvik.Error catches
  // the engine's alone. Other C++ exceptions keep pybind11's standard translation.
  py::register_exception<tarvik::Error>(m, "Error", PyExc_ValueError);
  // Registers the record layout at run time, so it has to come before any array of BandResult is
  // made; without it pybind11 refuses to build the dtype. The members listed become the column
  // names of band_array and are the same eight that Band offers as attributes. A member added to
  // BandResult shows up in neither until it is added to both lists.
  PYBIND11_NUMPY_DTYPE(tarvik::BandResult, band, lower_edge_hz, upper_edge_hz, reference_energy,
                       evaluated_energy, ratio, db, percent);

  // The values are read straight from the engine's record and nothing is computed here. By the
  // formulas in the docstrings, a ratio of 2 gives about 3.01 dB and 100 percent, and a ratio of 0
  // gives -50 dB and -100 percent: the small constant inside the logarithm keeps a silent
  // evaluated band finite. A ratio of nan carries through to both db and percent.
  py::class_<tarvik::BandResult>(m, "Band", "One critical band of the results.")
      .def_readonly("band", &tarvik::BandResult::band)
      .def_readonly("lower_edge_hz", &tarvik::BandResult::lower_edge_hz)
      .def_readonly("upper_edge_hz", &tarvik::BandResult::upper_edge_hz)
      .def_readonly("reference_energy", &tarvik::BandResult::reference_energy,
                    "Sum over the counted frames of the reference's floored mean bin energy.")
      .def_readonly("evaluated_energy", &tarvik::BandResult::evaluated_energy)
      .def_readonly("ratio", &tarvik::BandResult::ratio,
                    "evaluated_energy / reference_energy (nan when both are 0).")
      .def_readonly("db", &tarvik::BandResult::db, "10 log10(ratio + 0.00001).")
      .def_readonly("percent", &tarvik::BandResult::percent, "(ratio - 1) x 100.")
      .def("__repr__", [](const tarvik::BandResult& b) {
        // Only the band's number, edges, db and percent are shown; the energies and the ratio have
        // to be read from the attributes.
        return "Band(band=" + std::to_string(b.band) +
               ", lower_edge_hz=" + float_text(b.lower_edge_hz) +
               ", upper_edge_hz=" + float_text(b.upper_edge_hz) + ", db=" + float_text(b.db) +
               ", percent=" + float_text(b.percent) + ")";
      });

  // Python code can read notes but not make them, as no constructor is bound. Test kind in
  // programs and keep text for display, since the text carries its own line end and would print an
  // empty line after it with a plain print().
  py::class_<Note>(m, "Note", "Something the set-up decided, or a fact about the inputs or "
                             "figures that the command line would warn about.")
      .def_readonly("kind", &Note::kind,
                    "'window_raised', 'edges_clamped', 'no_distortion_bins', 'length_clamped', "
                    "'lengths_differ', 'no_frame_measured', 'no_frame_active' or "
                    "'precision_limit'.")
      .def_readonly("text", &Note::text, "One line, its line end included (the set-up's "
                                         "notes as the command line prints them).")
      .def("__repr__", [](const Note& n) {
        // The text goes through Python's repr(), which adds the quotes and escapes the line end,
        // so the repr stays on one line and quotes inside the text cannot break it. The kind is a
        // bare code word and is quoted by hand.
        return "Note(kind='" + n.kind + "', text=" + std::string(py::repr(py::str(n.text))) +
               ")";
      });

  // Shows what the engine settled on, which may differ from what was asked: a window length left
  // at None or raised by the set-up appears here with its final value. A length clamped by
  // make_settings() appears as the longest, because the clamp happens before the engine sees it.
  py::class_<tarvik::Setup>(m, "Setup", "The set-up that follows from the settings.")
      .def_readonly("sampling_frequency", &tarvik::Setup::sampling_frequency)
      .def_readonly("frame_length", &tarvik::Setup::frame_length)
      .def_readonly("window_length", &tarvik::Setup::window_length,
                    "After the default and the raise.")
      .def_readonly("transform_size", &tarvik::Setup::transform_size)
      .def_readonly("bin_width", &tarvik::Setup::bin_width)
      .def_readonly("preroll_length", &tarvik::Setup::preroll_length)
      .def_readonly("band_set", &tarvik::Setup::band_set)
      .def_readonly("first_band", &tarvik::Setup::first_band)
      .def_readonly("last_band", &tarvik::Setup::last_band)
      .def_readonly("figures", &tarvik::Setup::figures)
      .def_readonly("distortion_bins", &tarvik::Setup::distortion_bins)
      .def_readonly("distortion_bands", &tarvik::Setup::distortion_bands)
      .def_readonly("band_energy_bins", &tarvik::Setup::band_energy_bins)
      .def_property_readonly("notes", [](const tarvik::Setup& setup) {
        // Builds a new list at each access, turning the engine's kinds into the names Python sees.
        // It holds the set-up's notes alone; the module's clamps and the warnings about inputs and
        // figures are found in Result.notes, which also repeats these.
        std::vector<Note> notes;
        for (const tarvik::SetupNote& n : setup.notes) notes.push_back({note_kind(n.kind), n.text});
        return notes;
      });

  // Getters written as lambdas return by value, so bands, setup and notes are copied at each
  // access: changing the list leaves the Result as it was, and a loop should fetch it once. The
  // three figures pass through measured() and read nan when no frame was measured, whereas
  // condensed_line() and band_report() format r.results directly and so write the engine's own
  // numbers. A null frames pointer, which is the case without frames=True, reads as None.
  py::class_<Result>(m, "Result", "The figures of one comparison.")
      .def_property_readonly(
          "seg_snr", [](const Result& r) { return measured(r, r.results.seg_snr); },
          "Level-weighted segmental SNR in dB (nan when no frame was measured).")
      .def_property_readonly(
          "lsd_bin",
          [](const Result& r) { return measured(r, static_cast<double>(r.results.lsd_bin)); },
          "Log spectral distortion averaged over the bins, dB (single precision; nan when no "
          "frame was measured).")
      .def_property_readonly(
          "lsd_band",
          [](const Result& r) { return measured(r, static_cast<double>(r.results.lsd_band)); },
          "Log spectral distortion averaged over the bands, dB (single precision; nan when no "
          "frame was measured).")
      .def_property_readonly("frames_read", [](const Result& r) { return r.results.frames_read; })
      .def_property_readonly("frames_measured",
                             [](const Result& r) { return r.results.frames_measured; })
      .def_property_readonly("frames_active",
                             [](const Result& r) { return r.results.frames_active; })
      .def_property_readonly("figures", [](const Result& r) { return r.results.figures; })
      .def_property_readonly("vad_given", [](const Result& r) { return r.vad_given; })
      .def_property_readonly("bands", [](const Result& r) { return r.results.bands; },
                             "Every band of the set as Band records; a band no counted frame "
                             "reached has both energies 0.")
      .def_property_readonly("band_array", &band_array,
                             "The bands as a NumPy structured array (pandas.DataFrame(...) "
                             "takes it as it is).")
      .def_property_readonly("setup", [](const Result& r) { return r.setup; })
      .def_property_readonly(
          "frames",
          [](const Result& r) { return r.frames ? frame_array(*r.frames) : py::object(py::none()); },
          "frames=True: one record per frame read, with the columns of the "
          "command line's --frames trace (nan where the frame computed no value); else None.")
      .def_property_readonly("delay", &delay_fields,
                             "The alignment, as the --json record's delay object: "
                             "applied (samples dropped) and estimate (None with an explicit "
                             "delay).")
      .def_property_readonly("notes", [](const Result& r) { return r.notes; },
                             "A clamped length, the set-up's notes (a raised window length, "
                             "clamped band edges, a distortion range without bins), then the "
                             "command line's warnings about the inputs and figures, with the "
                             "codes and texts of its JSON record (a lag, an inverted "
                             "polarity, signals of different lengths, no frame measured or "
                             "active, digital silence, more frames than the sums keep "
                             "accurate); nothing is printed.")
      .def("condensed_line",
           [](const Result& r) { return tarvik::format_condensed_line(r.results); },
           "The results file's condensed line (the command line's -m layout), as the tool "
           "writes it also when no frame was measured.")
      .def(
          "band_report",
          [](const Result& r, const std::vector<std::string>& words,
             std::optional<bool> vad_given) {
            // The optional keeps three cases apart: None falls back on what the run recorded,
            // while an explicit True or False overrides it for this text only and leaves the
            // Result unchanged.
            return tarvik::format_band_report(words, vad_given.value_or(r.vad_given), r.results);
          },
          py::arg("command_words") = std::vector<std::string>(),
          py::arg("vad_given") = py::none(),
          "The results file's band report, with command_words as its command-line echo "
          "(vad_given defaults to whether a VAD chose the frames).")
      .def("as_dict", &record_fields, py::arg("condensed") = false,
           "The fields of the command line's --json record of these results (settings, "
           "frames, seg_snr, lsd_bin, lsd_band, bands, delay, warnings; inputs too from "
           "compare_files()), with None where the record holds null. The warnings are those "
           "of a run writing the band report, or with condensed=True the condensed line "
           "(-m).")
      .def("__repr__", [](const Result& r) {
        // The figures take the same path through measured() as the properties, so the repr and the
        // attributes agree, nan included. The two distortions are floats widened to double, which
        // adds no precision but does show more digits: a float 0.1 prints as 0.10000000149011612.
        // The bands are given as a count to keep the line short.
        return "Result(seg_snr=" + float_text(measured(r, r.results.seg_snr)) +
               ", lsd_bin=" + float_text(measured(r, static_cast<double>(r.results.lsd_bin))) +
               ", lsd_band=" +
               float_text(measured(r, static_cast<double>(r.results.lsd_band))) +
               ", frames_read=" + std::to_string(r.results.frames_read) +
               ", frames_measured=" + std::to_string(r.results.frames_measured) +
               ", frames_active=" + std::to_string(r.results.frames_active) + ", bands=" +
               std::to_string(r.results.bands.size()) + ")";
      });

  // pybind11 pairs these names with the C++ parameters by position, not by name, so the order here
  // must follow that of compare(); two swapped names of the same type would still compile.
  // Everything after fs is keyword-only, so a fourth positional argument raises TypeError. None as
  // the default means that the library's value is kept, not zero. For example, delay=-160 at 16000
  // Hz drops the first 10 ms of the reference, and the first VAD flag then belongs to the first
  // frame after the cut.
  m.def("compare", &compare, py::arg("reference"), py::arg("evaluated"), py::arg("fs"),
        py::kw_only(), py::arg("vad") = py::none(), py::arg("mask") = py::none(),
        py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
        py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(),
        py::arg("figures") = py::none(), py::arg("threads") = py::none(),
        py::arg("frames") = false, py::arg("delay") = py::none(),
        py::arg("gate_level") = py::none(),
        "Compares an evaluated signal with its reference signal.\n\n"
        "reference, evaluated: 1-D int16 arrays of samples at fs Hz (8000, 16000, 32000\n"
        "  or 48000); frames are taken while both signals last.\n"
        "vad: int16 flags, one per frame (nonzero = active): the band energies then\n"
        "  count active frames only.\n"
        "mask: int16 values, one per sample from the first frame on: a frame is measured\n"
        "  when the first value of its stretch is 1.\n"
        "frame_length, window_length: samples (None = 20 ms, and the frame length;\n"
        "  above 4096: 4096, with a note), as the command line's -f and -l.\n"
        "band_set 0..5, first_band 0..25, last_band: as the command line's -k, -b, -c.\n"
        "figures: a combination of BAND_ENERGIES, SEGMENTAL_SNR, SPECTRAL_DISTORTION;\n"
        "  a figure not wanted is nan (its bands list empty).\n"
        "threads: 1..256 threads analyse the frames (as --threads), the same figures.\n"
        "A setting left at None is the library's default (tarvik::Settings).\n"
        "frames: True gives result.frames, one record per frame read (a NumPy\n"
        "  structured array with the columns of the command line's --frames trace).\n"
        "delay: None estimates the lag between the signals (result.delay) and drops\n"
        "  nothing; N > 0 drops the first N evaluated samples, N < 0 the first -N\n"
        "  reference samples (the vad and mask belong to the aligned frames);\n"
        "  'auto' drops what the estimate found.\n"
        "gate_level: dB (as --gate-level): frames whose reference level is below it\n"
        "  are not measured, as a mask value of 0 leaves them out; None gates none.\n\n"
        "The result's notes say what the command line would warn about, with its\n"
        "codes and texts (delay, inverted, lengths_differ, nothing_measured,\n"
        "silent_frames, ...: the JSON record's warnings).\n"
        "Invalid settings and inputs that end too early raise tarvik.Error (a\n"
        "ValueError); arrays that are not 1-D int16 raise ValueError.");

  // Takes the same keywords and defaults as compare(), so a new option has to be added to both
  // lists to keep them alike. Here vad and mask are file names, not arrays. Headerless PCM carries
  // no sampling frequency, so for such files the fs given is taken at its word, while for audio
  // files it must match the header.
  m.def("compare_files", &compare_files, py::arg("reference"), py::arg("evaluated"),
        py::arg("fs"), py::kw_only(), py::arg("vad") = py::none(), py::arg("mask") = py::none(),
        py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
        py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(), py::arg("figures") = py::none(),
        py::arg("threads") = py::none(), py::arg("frames") = false,
        py::arg("delay") = py::none(), py::arg("gate_level") = py::none(),
        "Compares two signal files as the command line does, read by its own reader:\n"
        "headerless PCM (signed 16-bit little-endian, mono) or audio files libsndfile\n"
        "reads, which must hold mono 16-bit PCM at fs; names of pipes (/dev/fd/N) too.\n"
        "vad, mask: the names of a VAD file and a mask file (headerless 16-bit values).\n"
        "The settings, frames, delay and gate_level are those of compare(). The files\n"
        "are read block by block, in constant memory.\n\n"
        "A file that cannot be opened, read or used raises tarvik.Error with the command\n"
        "line's text; its warnings are notes with the codes and texts of compare()'s\n"
        "(the files named as -i and -o name them); the result's as_dict() holds the\n"
        "record's inputs too.");

  // The order of use is add() as often as needed, results() at any point between, then finish().
  // Because a finish() that raises leaves the stream open, a caller can read counts(), add the
  // flags or values that are lacking and call it again. There is no delay or frames keyword:
  // signals have to be aligned by the caller before they are added, and frame records come from
  // compare() or compare_files().
  py::class_<PyStream>(m, "Stream",
                       "The block form: successive blocks of any size, the same figures as one "
                       "compare() call on the whole arrays.")
      .def(py::init([](double fs, bool vad, bool mask, const py::object& frame_length,
                       const py::object& window_length, const py::object& band_set,
                       const py::object& first_band, const py::object& last_band,
                       const py::object& figures, const py::object& threads,
                       const py::object& gate_level) {
             // make_settings() runs first, so a bad argument raises before any stream exists, and
             // its clamps travel with the settings into the stream. The names bound below follow
             // the lambda's parameters by position; the seven from frame_length to threads share
             // one type, so a swap there would go unnoticed by the compiler. Unlike in compare(),
             // vad and mask are plain bools, announcing what add() will receive. The unique_ptr
             // passes ownership to the Python object.
             return std::make_unique<PyStream>(
                 make_settings(fs, frame_length, window_length, band_set, first_band,
                               last_band, figures, threads, gate_level),
                 vad, mask);
           }),
           py::arg("fs"), py::kw_only(), py::arg("vad") = false, py::arg("mask") = false,
           py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
           py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(),
           py::arg("figures") = py::none(), py::arg("threads") = py::none(),
           py::arg("gate_level") = py::none(),
           "vad, mask: whether VAD flags and mask values will be given (through add()).")
      .def("add", &PyStream::add, py::arg("reference") = py::none(),
           py::arg("evaluated") = py::none(), py::kw_only(), py::arg("vad") = py::none(),
           py::arg("mask") = py::none(),
           "Gives the next samples of either signal, VAD flags or mask values, each any "
           "number (the signals need not come in equal blocks).")
      .def("results", [](PyStream& s) { return s.results(false); },
           "The figures of the frames processed so far.")
      .def("finish", [](PyStream& s) { return s.results(true); },
           "The figures of every whole frame, and the end of the stream: a later add() or "
           "finish() raises tarvik.Error. Raises tarvik.Error, leaving the stream open, when "
           "a signal ended inside the pre-roll or a whole frame lacks its VAD flag or mask "
           "values (the message gives the counts given and needed).")
      .def_property_readonly("setup", &PyStream::setup, py::return_value_policy::copy)
      .def("counts", [](PyStream& s) {
        // Takes one snapshot and fills the dict from it, so the six numbers belong together; later
        // calls of add() do not change a dict already returned.
        const tarvik::StreamCounts c = s.counts();
        py::dict d;
        d["reference_samples"] = c.reference_samples;
        d["evaluated_samples"] = c.evaluated_samples;
        d["vad_flags"] = c.vad_flags;
        d["mask_values"] = c.mask_values;
        // Flags and mask values may run ahead of the signals: with 10 flags given and 7 frames
        // processed, one flag each, 3 are still unused. They are kept apart from the totals above,
        // which count everything given.
        d["unused_vad_flags"] = c.unused_vad_flags;
        d["unused_mask_values"] = c.unused_mask_values;
        return d;
      }, "What was given so far, and how much of the VAD and mask is not yet used.");
}

