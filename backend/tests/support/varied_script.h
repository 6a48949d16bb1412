#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "recognition/recognition_script.h"

namespace tolkaris::testing {

// `count` sentences that differ in more than a number, so none reads as a repeat of another.
std::vector<std::string> distinct_sentences(std::size_t count);

// A recognition script that places a new sentence on every stretch of speech it hears, from a
// list of `count` distinct sentences.
localcloud::RecognitionScript varied_speech_script(std::size_t count);

// Writes three sentences of synthetic speech to `wav`, each followed by 0.9 s of silence, so a
// listener that ends a sentence on half a second of silence hears three, also when played in a loop.
void write_paused_speech(const std::filesystem::path& wav);

}  // namespace tolkaris::testing
