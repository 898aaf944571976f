// quarn-builder --serve: the sources and the run manager "builder", served
// until stopServer or a signal; a line at the start and the end of each run.
#include <quarn/DAQmanager.h>
#include <quarn/logger.h>
#ifdef QUARN_BUILDER_CATALOG
#include <quarn/catalog/Catalog.h>
#endif
#include <quarn/soap/servedProgram.h>
#include <quarn/zmq/EventBuilder.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "builder.h"

using namespace Quarn;
namespace fs = std::filesystem;

namespace builder {

namespace {

void say(const std::string& line) { ServedProgram::say(std::cout, line); }

// The builder with a line for main at the end of each run.
class Builder : public EventBuilder {
 public:
  // The base and _sources get the same vector, so an index i means the same source in missing(i),
  // source_run(i) and _sources[i].
  Builder(const Options& o, const std::vector<ZmqSource*>& sources, ServedProgram& served)
      : EventBuilder(DAQid("builder"), o, sources), _served(served), _sources(sources) {}
  // Both calls come before the base destructor runs, while the object is still a whole Builder.
  ~Builder() override {
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    mgr->retireRunManager(this);
    mgr->deleteRunManager(this);
  }
  void PrepareForRun() override {
    // With a catalogue, the number it gave the run before this hook names
    // the files.
    EventBuilder::PrepareForRun();
    say("run " + std::to_string(get_run_number()) + ": started");
  }

#ifdef QUARN_BUILDER_CATALOG
  // Not owned, and null without a catalogue. serve sets it before the service starts, so no run
  // started through the service finds it unset.
  Catalog* catalog = nullptr;
#endif
  void EndOfRun() override {
    EventBuilder::EndOfRun();
#ifdef QUARN_BUILDER_CATALOG
    // The front-ends' run each source sent, beside the builder's own.
    if (catalog)
      for (size_t i = 0; i < _sources.size(); ++i)
        if (source_run(i) != 0)
          catalog->note(this, {_sources[i]->get_id().str(), "run", "unsigned int", std::to_string(source_run(i))});
#endif
    // One copy taken after the base has ended the run, so all the assembler's figures in the line
    // come from the same moment.
    const EventAssembler::Counters c = counters();
    std::ostringstream line;
    line << "run " << get_run_number() << ": " << status.n_trigger() << " events out, " << status.n_written()
         << " written: " << c.built << " complete, " << c.incomplete << " incomplete, " << c.dropped << " dropped, "
         << c.duplicates << " duplicates, " << c.stale << " stale, " << c.stray << " stray, " << c.malformed
         << " malformed; " << on_disk() << " on disk; blocks placed per source:";
    for (size_t i = 0; i < _sources.size(); ++i) {
      line << " " << _sources[i]->source() << ":" << _sources[i]->get_status().n_written();
      if (missing(i)) line << " (missing)";
    }
    line << "; files:";
    for (const std::string& f : files()) line << " " << f;
    if (write_failed()) line << "; the files could not be written";
    // The closure owns its text, so it does not depend on line, which is gone once this hook
    // returns.
    _served.finished([text = line.str()] {
      say(text);
      return true;
    });
  }

 private:
  ServedProgram& _served;
  // Not owned: the unique_ptrs in serve hold the sources and must outlive this object.
  std::vector<ZmqSource*> _sources;
};

}  // namespace

// Status 1 or 2 when the set-up fails, otherwise what served.ended() gives. The locals are
// declared in order of dependence, so an early return destroys the builder first, then the
// sources, the service and the catalogue.
int serve(const std::string& address, const std::vector<SourceArg>& args, const EventBuilder::Options& opt,
          const CatalogArg& catalogArg) {
  // Before the service, which shows its records, and outliving it.
  std::unique_ptr<RunRecords> catalog;
  if (!catalogArg.url.empty()) {
#ifdef QUARN_BUILDER_CATALOG
    CatalogOptions co;
    co.experiment = catalogArg.experiment;
    co.spool_dir = opt.dir;
    std::string why;
    catalog = Catalog::open(catalogArg.url, co, why);
    if (!catalog) {
      std::cerr << "quarn-builder: " << why << "\n";
      return 1;
    }
#else
    // A catalogue that was asked for but is not built in ends the program, rather than letting
    // runs go unrecorded.
    std::cerr << "quarn-builder: this build has no run catalogue (it needs SQLite)\n";
    return 2;
#endif
  }
  ServedProgram served("quarn-builder");
  if (!served.set_address(address)) return 2;
  std::error_code ec;
  fs::create_directories(opt.dir, ec);
  // create_directories returns false for a directory that exists already, so the error code and
  // the directory test decide instead.
  if (ec || !fs::is_directory(opt.dir)) {
    std::cerr << "quarn-builder: cannot make the directory " << opt.dir << "\n";
    return 1;
  }
  // sources owns and raw lends. The plain pointers stay good while sources grows, because only the
  // unique_ptrs move, not the objects.
  std::vector<std::unique_ptr<ZmqSource>> sources;
  std::vector<ZmqSource*> raw;
  try {
    for (const SourceArg& a : args) {
      sources.emplace_back(new ZmqSource(DAQid("source" + std::to_string(a.id)), a.id, a.endpoints));
      raw.push_back(sources.back().get());
    }
  } catch (const std::exception& e) {
    std::cerr << "quarn-builder: " << e.what() << "\n";
    return 1;
  }
  std::unique_ptr<Builder> builder;
  try {
    builder.reset(new Builder(opt, raw, served));
  } catch (const std::exception& e) {
    std::cerr << "quarn-builder: " << e.what() << "\n";
    return 2;
  }
  // Asks the source for its endpoints instead of printing the arguments, which may leave the port
  // open with a *.
  for (ZmqSource* s : raw)
    for (const std::string& ep : s->endpoints())
      say("quarn-builder: source " + std::to_string(s->source()) + " at " + ep);

#ifdef QUARN_BUILDER_CATALOG
  if (catalog) {
    // The casts hold because in this build the pointer can only have come from Catalog::open. All
    // three links are made before start, ahead of the first run a client can ask for.
    static_cast<Catalog&>(*catalog).follow(builder.get());
    builder->catalog = static_cast<Catalog*>(catalog.get());
    served.service().set_run_records(catalog.get());
  }
#endif
  served.service().set_operator_from_environment();
  if (!served.start(builder->trigger())) return 1;  // it said why
  // Host and port are read after start, since port 0 asks for a free one.
  say("quarn-builder: serving on " + served.host() + ":" + std::to_string(served.port()) + "; run manager builder, " +
      std::to_string(raw.size()) + " sources, files in " + opt.dir +
      (catalog ? "; runs recorded for the experiment " + catalog->experiment() : std::string()));
  served.serve();
  // Needs the builder alive, so it comes before the reset below.
  served.stop(builder.get());
  const int status = served.ended();
  // The builder goes before the sources, to which it holds plain pointers; served, which it refers
  // to, lasts until the return.
  builder.reset();
  sources.clear();
  return status;
}

}  // namespace builder
