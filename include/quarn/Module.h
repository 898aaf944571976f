// Acquisition modules: hardware or software data sources that register with
// the manager, follow their run manager's command and hand out data blocks.
// Not thread-safe, except the block record, which any thread may use.
// Derived classes implement the run-control hooks, flush, hasData, getData.
#pragma once

#include <quarn/DAQObject.h>
#include <quarn/Export.h>
#include <quarn/ObserverModel.h>
#include <quarn/RunCommand.h>

#include <atomic>
#include <cstdint>
#include <map>

namespace Quarn {

class QUARN_EXPORT Module : public DAQObject, public Observer {
 public:
  // Blocks handed out by allocate_real and not yet returned, with the size
  // each was taken with.
  typedef std::map<char*, int32_t> AllocatorMap;

  // Status NotDefined, run state named after the identifier, registered with
  // the manager (whose observers hear nwModule), listening to nothing.
  Module(const DAQid& id);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // Leaves its command, then the registry (observers hear rmModule).
  ~Module() override;

  // Follows rc's commands from now on, leaving any command it followed
  // before; a null rc leaves it following none. Ends local mode.
  void RegisterDAQ(RunCommand* rc);
  // Stops following the current command; with reset the module also forgets
  // it, so it never keeps the address of a command it does not listen to.
  void UnRegisterDAQ(bool reset = true);
  RunCommand* get_command() const { return cmd; }

  // Local mode: the application drives the module itself (calling its hooks,
  // or sending commands to it through its Observer interface) instead of a
  // run manager's command.
  // A global module follows a run manager's command; a new module is
  // neither until it is attached to one or put in local mode.
  bool is_global() const;
  bool is_local() const { return local; }
  // Leaves local mode and follows rc (as RegisterDAQ).
  void in_global(RunCommand* rc);
  // Leaves the current command and enters local mode.
  void in_local();

 private:
  // The command dispatch: runs the hook of the command carried by arg (an
  // Arg<RunCommand::CommandType>) and sets the status it leads to. The
  // trigger command leaves the status as it was; values outside the
  // vocabulary set NotDefined. A hook that throws leaves the status alone.
  // The payload is not type-checked: a checked cast would cost on every trigger.
  // Declared ahead of the hooks, so its slot comes before theirs.
  void update(Observable* o, Argument* arg) override;
  // Every command but trigger, kept out of update's body so that the
  // trigger's path (once per event) saves no registers and ends in Trigger.
  void follow(RunCommand::CommandType command);

 public:
  // Run-control hooks, called inside the command broadcast. Their results
  // are the module's own business; the framework passes 0 to Start and Stop.
  virtual int PrepareForRun() = 0;
  virtual int Start(int) = 0;
  virtual int Stop(int) = 0;
  virtual int Pause() = 0;
  virtual int Continue() = 0;
  virtual int Reset() = 0;
  virtual int GetReady() = 0;
  virtual int Trigger() = 0;
  virtual void flush() = 0;

  // Data interface, used by the run manager once per event in the
  // acquisition thread. getData returns a block that deallocate accepts
  // (and sets size to its length), or null when there is no data after all.
  virtual bool hasData() = 0;
  virtual char* getData(int& size) = 0;
  virtual char* allocate(int size) { return allocate_real(size); }
  virtual void deallocate(char* ptr) { deallocate_real(ptr); }

  // A block of size bytes, recorded until it is returned; null (nothing
  // recorded) for a negative size or when memory is exhausted. Thread-safe.
  static char* allocate_real(int size);
  // Releases a recorded block once, with the size it was taken with; a
  // pointer without record (returned before, foreign, null) is ignored.
  // Thread-safe.
  static void deallocate_real(char* ptr);
  // Number of blocks handed out and not yet returned, by all modules.
  static int countBlocks();

 private:
  friend class RunManager;
  // Counts every construction and destruction of a module: while it stays
  // the same, an observer at an address known to be a module (or not) still
  // is one (or not), so a cast made once may be reused. Read once per module
  // and event, hence inline; hidden, as only the library reads it, so the
  // read is one load relative to the code rather than one through the GOT.
  static unsigned long lifetimes() { return s_lifetimes.load(std::memory_order_acquire); }
  __attribute__((visibility("hidden"))) static std::atomic<unsigned long> s_lifetimes;

  void init();

  RunCommand* cmd;  // not owned
  bool local;
};

}  // namespace Quarn
