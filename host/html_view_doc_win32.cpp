/*
 * Serialize moves no data, and a new document gets only the base-class handling.
 */
#include "html_view_doc_win32.h"

IMPLEMENT_DYNCREATE(CHtml_viewDoc)

BEGIN_MESSAGE_MAP(CHtml_viewDoc, CDocument)
END_MESSAGE_MAP()

void CHtml_viewDoc::Serialize(CArchive&) {}

BOOL CHtml_viewDoc::OnNewDocument() { return CDocument::OnNewDocument(); }
