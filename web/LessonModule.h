// SPDX-License-Identifier: MIT
#pragma once

// The lesson page's model as exported functions (web/LessonModule.cpp); the layout of
// the view the page reads after each slice of games.

#include <cstddef>
#include <cstdint>

#if defined(__wasm__)
#define VELMORA_EXPORT(name) __attribute__((export_name(#name)))
#else
#define VELMORA_EXPORT(name)
#endif

namespace lesson_module {

inline constexpr std::size_t TextBufferSize = 4096;

// The view: int32 fields at these indexes.
inline constexpr std::size_t ViewGames = 0;
inline constexpr std::size_t ViewNextAgent = 1;
inline constexpr std::size_t ViewFull = 2;
inline constexpr std::size_t ViewTotalLow = 3; // TotalScore, 64 bits
inline constexpr std::size_t ViewTotalHigh = 4;
inline constexpr std::size_t ViewCoopLow = 5; // CooperativeMoves since the reset, 64 bits
inline constexpr std::size_t ViewCoopHigh = 6;
inline constexpr std::size_t ViewLatestCount = 7; // games kept, newest first at ViewGamesAt
inline constexpr std::size_t ViewAgents = 16; // per agent: strategy, score, left, top
inline constexpr std::size_t AgentFields = 4;
inline constexpr std::size_t ViewGamesAt = ViewAgents + 25 * AgentFields;
// Per game: game, A, B, strategy A, strategy B, chosen A, chosen B, move A, move B, pay A, pay B.
inline constexpr std::size_t GameFields = 11;
inline constexpr std::size_t ViewInput = ViewGamesAt + 10 * GameFields; // what the page hands in
inline constexpr std::size_t InputSize = 64;
inline constexpr std::size_t ViewSize = ViewInput + InputSize;

// A sample every this many games of a run, as the companion samples: games, agents per
// strategy (6), summed scores per strategy (6), cooperative moves since the reset.
inline constexpr std::int32_t SampleInterval = 100;
inline constexpr std::size_t SampleFields = 14;

// The figures of the seeds played (vm_seed_figures).
inline constexpr std::size_t SeedFields = 11;

} // namespace lesson_module

extern "C" {
char* vm_text();
void vm_restart_random(std::uint32_t seed);
void vm_reset();
void vm_clear_global();
void vm_arrange(std::int32_t how);
void vm_create_agent(std::int32_t code);
void vm_set_knobs(std::int32_t t, std::int32_t r, std::int32_t p, std::int32_t s, double noise, std::int32_t pool,
    std::int32_t every);
std::int32_t vm_begin_run(std::int32_t memoryGlobal, std::int32_t stopAt);
std::int32_t vm_run_games(std::int32_t most, std::int32_t evolve);
void vm_close_run();
std::int32_t vm_step();
std::int32_t* vm_view();
double* vm_samples();
std::int32_t vm_sample_count();
void vm_samples_taken();
std::int32_t vm_game_told(std::int32_t latest, std::int32_t noise);
std::int32_t vm_verdict(std::int32_t games, double cooperative, std::int32_t startKnown);
std::int32_t* vm_input();
std::int32_t vm_parse_population(std::int32_t length);
std::int32_t vm_quote(std::int32_t length);
std::int32_t vm_condition(std::int32_t games, std::int32_t memoryGlobal, std::int32_t evolve, std::int32_t t,
    std::int32_t r, std::int32_t p, std::int32_t s, double noise, std::int32_t pool, std::int32_t every);
std::uint32_t vm_replicate_seed(std::uint32_t seed, std::int32_t replicate);
std::int32_t vm_play_seeds(std::uint32_t seed, std::int32_t first, std::int32_t count);
double* vm_seed_figures();
std::int32_t vm_noise_text(double noise);
std::int32_t vm_noise_below(double noise);
}
