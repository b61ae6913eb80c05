// A database transaction as a scope: TTransaction begins it, Commit() ends it, and leaving
// the scope any other way (an error, an early return) rolls it back. Only the store's own
// sources include this.
//
// Threads: as the database it runs on (one thread at a time). Begin and Commit raise the
// back end's EStoreError; a rollback raises nothing.
#pragma once

namespace tstore::store_detail {

// The statements of a transaction, as a back end runs them on its connection.
class TTransactional {
 public:
  // Raises EStoreError when the transaction cannot begin.
  virtual void Begin() = 0;
  // Raises EStoreError when the commit fails; the transaction is then still open.
  virtual void Commit() = 0;
  // Ends the open transaction without its changes; its own failure is not reported (the
  // error that led here is the one worth reporting).
  virtual void Rollback() = 0;

 protected:
  ~TTransactional() = default;
};

class TTransaction {
 public:
  // Begins a transaction on ADb, which must outlive this object.
  explicit TTransaction(TTransactional& ADb) : FDb(ADb) { FDb.Begin(); }
  // Rolls the transaction back unless Commit() went through; never raises.
  ~TTransaction() {
    if (FCommitted) return;
    try {
      FDb.Rollback();
    } catch (...) {
      // Nothing to report it to: the caller is already leaving with an error of its own.
    }
  }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  // Commits; raises as TTransactional::Commit does, and the destructor then rolls back.
  void Commit() {
    FDb.Commit();
    FCommitted = true;
  }

 private:
  TTransactional& FDb;
  bool FCommitted = false;
};

}  // namespace tstore::store_detail
