// The host program's document: empty; it reads and writes nothing.
#pragma once

#include "framework/framework.h"

class CHtml_viewDoc : public CDocument {
  DECLARE_DYNCREATE(CHtml_viewDoc)

 public:
  ~CHtml_viewDoc() override = default;
  void Serialize(CArchive& ar) override;
  BOOL OnNewDocument() override;

  DECLARE_MESSAGE_MAP()
};
